// What a request to the review page brings: its form and JSON bodies and
// its Host header, all outside input. Whatever they hold, the parsers keep
// their bounds, and what the page and the API write of any text is data:
// no markup character survives html_text, and a JSON string reads back as
// the text it was made of.
#include "history/display_text.hpp"
#include "review/html_writer.hpp"
#include "review/json_writer.hpp"
#include "review/request_body.hpp"
#include "review/request_guard.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <string>
#include <string_view>

using namespace vandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto fields = parse_form(input))
        FUZZ_CHECK(fields->size() <= most_form_fields);
    if (auto members = parse_json_strings(input)) {
        for (const auto& [name, value] : *members)
            FUZZ_CHECK(is_utf8(name) && is_utf8(value));
    }
    (void)host_is_loopback(input, 8180);

    const std::string html = html_text(input);
    FUZZ_CHECK(html.find_first_of("<>\"'") == std::string::npos && is_utf8(html));

    const auto members = parse_json_strings("{\"text\": " + json_string(input) + "}");
    FUZZ_CHECK(members && members->at("text") == display_text(input, size * 3 + 16, true));
    return 0;
}
