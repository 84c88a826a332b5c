// What the history keeps of a message's header, and what the review page
// shows of a filed copy, from bytes a stranger wrote: whatever they hold,
// every field and every text is valid UTF-8 within its bound, and the
// fields hold no control character.
#include "history/display_text.hpp"
#include "history/header_summary.hpp"
#include "review/message_text.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using namespace vandrel;

namespace {

void check_field(const std::optional<std::string>& field)
{
    if (!field)
        return;
    FUZZ_CHECK(!field->empty() && field->size() <= header_field_limit && is_utf8(*field));
    for (char c : *field)
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const HeaderSummary summary = summarize_header(message);
    check_field(summary.from);
    check_field(summary.subject);
    check_field(summary.date);
    check_field(summary.message_id);

    const MessageText text = message_text_of(message);
    FUZZ_CHECK(text.parts.size() <= most_parts);
    std::size_t shown = 0;
    for (const MessagePart& part : text.parts) {
        FUZZ_CHECK(part.text.size() <= part_text_limit && is_utf8(part.text) && is_utf8(part.type));
        shown += part.text.size();
    }
    FUZZ_CHECK(shown <= message_text_limit);
    for (const auto& [name, value] : text.fields)
        FUZZ_CHECK(is_utf8(value));
    return 0;
}
