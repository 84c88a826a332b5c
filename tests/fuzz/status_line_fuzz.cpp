// A server's status line, as the session hands it over: up to and including
// its first LF. The octet count read from it stays within bounds, and the
// line the client gets in its place is one whole POP3 status line that
// announces the tagged copy's size. The first four bytes give that size.
#include "common/limits.hpp"
#include "proxy/status_line.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

using namespace vandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    std::uint32_t tagged_size = 0;
    std::memcpy(&tagged_size, data, 4);
    std::string_view line(reinterpret_cast<const char*>(data) + 4, size - 4);
    line = line.substr(
        0, line.find('\n') == std::string_view::npos ? line.size() : line.find('\n') + 1);

    const long announced = announced_size(line);
    FUZZ_CHECK(announced >= 1 && announced <= INT_MAX);
    FUZZ_CHECK(!(is_ok_status(line) && is_err_status(line)));

    const auto rewritten = rewrite_status_line(line, tagged_size);
    if (!rewritten)
        return 0;
    FUZZ_CHECK(rewritten->size() <= max_status_line);
    FUZZ_CHECK(rewritten->starts_with("+OK ") && is_ok_status(*rewritten));
    FUZZ_CHECK(rewritten->ends_with("\r\n"));
    FUZZ_CHECK(rewritten->find('\n') == rewritten->size() - 1);  // one line, no more
    const long expected = tagged_size == 0 ? static_cast<long>(default_capture_size)
                                           : std::min<long>(tagged_size, INT_MAX);
    FUZZ_CHECK(announced_size(*rewritten) == expected);
    return 0;
}
