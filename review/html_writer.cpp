/*
 * Makes outside text fit for a page or a URL's query. Both functions go through their input once,
 * byte by byte, and build a new string.
 */
#include "review/html_writer.hpp"

#include "history/display_text.hpp"

namespace vandrel {

namespace {

// Every string the page shows is bounded before; this bound only keeps a
// caller's mistake from making a page without end.
constexpr std::size_t longest_text = 16 * 1024 * 1024;

}  // namespace

std::string html_text(std::string_view text)
{
    // The text is cleaned and bounded before it is escaped; a cut made afterwards could split a
    // reference such as &amp;amp; in two.
    const std::string clean = display_text(text, longest_text, true);
    std::string out;
    out.reserve(clean.size() + clean.size() / 8);
    for (char c : clean) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string url_encoded(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // char may be signed: without the cast, byte 0xC3 could give a negative index into
        // `digits`. As it is, 0xC3 becomes %C3 and a space %20.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z')
            || (byte >= 'a' && byte <= 'z') || byte == '-' || byte == '.' || byte == '_'
            || byte == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

}  // namespace vandrel
