// What the history keeps of a message's header block: the fields a reader
// recognises a message by, decoded for display.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// Only this much of a message is read for its header block: a header
// longer than that is not one a reader needs whole to recognise it.
inline constexpr std::size_t header_read_limit = 64 * 1024;
// The most kept of one field, in bytes.
inline constexpr std::size_t header_field_limit = 1000;

struct HeaderSummary {
    std::optional<std::string> message_id;  // without its angle brackets
    std::optional<std::string> from;        // "Name <address>", names decoded
    std::optional<std::string> subject;
    std::optional<std::string> date;  // the field's text
};

// The header block at the start of `message` (at most header_read_limit
// bytes of it), its From, Subject, Date and Message-ID decoded by GMime:
// RFC 2047 encoded words and their charsets, and raw 8-bit text taken as
// UTF-8 or else windows-1252. Each is valid UTF-8 without control
// characters and at most header_field_limit bytes; a field that is
// missing or empty is left out.
HeaderSummary summarize_header(std::string_view message);

// The part of `message` that summarize_header reads: up to the empty line
// that ends the header block, or the last whole line within the limit.
std::string_view header_block(std::string_view message);

}  // namespace vandrel
