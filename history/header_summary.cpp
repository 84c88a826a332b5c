/*
 * Cuts the header block off a message, has GMime parse that alone, and cleans the wanted fields
 * for display. When there is no header block, or GMime cannot parse it, summarize_header returns a
 * summary with no field set.
 */
#include "history/header_summary.hpp"

#include "history/display_text.hpp"
#include "history/mime_library.hpp"

#include <string>

namespace vandrel {

namespace {

// Null, empty and all-blank values give no value. display_text has already turned tabs and line
// breaks into blanks, so trimming blanks is enough.
std::optional<std::string> shown(const char* value)
{
    if (!value)
        return std::nullopt;
    std::string text = display_text(value, header_field_limit);
    // Folding and padding are no part of what a reader sees.
    std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::nullopt;
    std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view header_block(std::string_view message)
{
    std::string_view head = message.substr(0, header_read_limit);
    // A header block ends with an empty line: "\n\r\n" or "\n\n", or an
    // empty first line.
    if (head.starts_with("\r\n") || head.starts_with("\n"))
        return {};
    for (std::size_t at = head.find('\n'); at != std::string_view::npos;
         at = head.find('\n', at + 1)) {
        std::string_view rest = head.substr(at + 1);
        if (rest.starts_with("\r\n") || rest.starts_with("\n"))
            return head.substr(0, at + 1);
    }
    // No empty line was found. A message within the limit is all header; a longer one was cut,
    // perhaps inside a line, so that last part is dropped.
    if (message.size() <= header_read_limit)
        return head;
    std::size_t last = head.rfind('\n');
    return last == std::string_view::npos ? std::string_view() : head.substr(0, last + 1);
}

HeaderSummary summarize_header(std::string_view message)
{
    HeaderSummary summary;
    std::string block(header_block(message));
    if (block.empty())
        return summary;
    // An unfinished last line needs its own line end first, or the CR LF added next would merely
    // end it and make no empty line.
    if (block.back() != '\n')
        block += "\r\n";
    block += "\r\n";  // no body: the parser reads no further
    auto options = mime_parser_options();
    GObjectPtr<GMimeMessage> parsed = parse_message(block, options.get());
    if (!parsed)
        return summary;
    summary.subject = shown(g_mime_message_get_subject(parsed.get()));
    summary.message_id = shown(g_mime_message_get_message_id(parsed.get()));
    summary.date = shown(g_mime_object_get_header(GMIME_OBJECT(parsed.get()), "Date"));
    if (InternetAddressList* from = g_mime_message_get_from(parsed.get());
        from && internet_address_list_length(from) > 0) {
        GString text(internet_address_list_to_string(from, nullptr, FALSE));
        summary.from = shown(text.get());
    }
    return summary;
}

}  // namespace vandrel
