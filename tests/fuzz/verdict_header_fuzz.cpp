// The verdict the daemon reads out of a classifier's output, which is
// outside input: the same however the output is cut into pieces (the first
// bytes say where). And the bridge's side: a verdict line of the real
// classifier that it takes becomes a header the daemon reads as that
// verdict's category.
#include "classifier/verdict_line.hpp"
#include "common/verdict_header.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/support/verdict_reading.hpp"

#include <cstdint>
#include <string>
#include <string_view>

using namespace vandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t cuts = data[0] % 8;
    if (size < 1 + cuts)
        return 0;
    const std::string_view output(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);

    const HeaderVerdict whole = test::parse_verdict(output);
    VerdictScanner scanner;
    std::string_view rest = output;
    for (std::size_t i = 0; i < cuts; ++i) {
        const std::size_t piece = std::min<std::size_t>(data[1 + i], rest.size());
        scanner.feed(rest.substr(0, piece));
        rest.remove_prefix(piece);
    }
    scanner.feed(rest);
    const HeaderVerdict pieces = scanner.verdict();
    FUZZ_CHECK(whole.category == pieces.category && whole.marker_found == pieces.marker_found
               && whole.spamicity == pieces.spamicity);
    FUZZ_CHECK(whole.marker_found || whole.category == Category::ERROR);

    const std::string_view line = output.substr(0, output.find('\n'));
    if (const auto verdict = parse_verdict_line(line)) {
        const HeaderVerdict read =
            test::parse_verdict("From: x\r\n" + verdict_header(*verdict) + "\r\n\r\n");
        const Category wanted = verdict->value == "Yes" ? Category::SPAM
            : verdict->value == "No"                    ? Category::NONSPAM
                                                        : Category::UNSURE;
        FUZZ_CHECK(read.marker_found && read.category == wanted);
    }
    return 0;
}
