// A filed copy read for the review page: its header fields and the text of
// its parts, decoded by GMime (transfer encodings, charsets, RFC 2047),
// as text only. An HTML part is never rendered: its source is the text.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vandrel {

// Only this much of a copy is read; the page says when there was more.
inline constexpr std::size_t message_read_limit = 4 * 1024 * 1024;
// The most text shown of one part, and of all parts together.
inline constexpr std::size_t part_text_limit = 256 * 1024;
inline constexpr std::size_t message_text_limit = 1024 * 1024;
// The most parts listed.
inline constexpr std::size_t most_parts = 64;

struct MessagePart {
    std::string type;       // "text/plain", "image/png", ...
    std::string name;       // its file name, when it has one
    bool has_text = false;  // a text part, `text` its decoded text
    bool html = false;
    bool text_cut = false;  // its text was longer than what is shown
    std::string text;
};

struct MessageText {
    bool read = false;  // false: the copy could not be read
    bool cut = false;   // the copy is longer than message_read_limit
    std::vector<std::pair<std::string, std::string>> fields;  // name, value; those present
    std::vector<MessagePart> parts;
    bool more_parts = false;  // more than most_parts
};

// Reads the copy at `path`.
MessageText read_message_text(const std::string& path);

// The same for a message in memory.
MessageText message_text_of(std::string_view bytes);

}  // namespace vandrel
