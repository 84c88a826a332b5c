#include "classifier/shown_name.hpp"

#include "common/ascii.hpp"

namespace vandrel {

namespace {

// The length of the UTF-8 character that starts at `pos` and its code
// point; 0 when none starts there.
std::size_t utf8_character(std::string_view text, std::size_t pos, char32_t* code)
{
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return 0;
    }
    if (pos + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xc0u) != 0x80u)
            return 0;
        value = (value << 6) | (next & 0x3fu);
    }
    const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    *code = value;
    return length;
}

// Characters that move or hide text rather than show it: C1 controls,
// line and paragraph separators, zero-width and direction marks.
bool is_invisible(char32_t code)
{
    return code < 0xa0 || code == 0xad || (code >= 0x200b && code <= 0x200f)
        || (code >= 0x2028 && code <= 0x202e) || (code >= 0x2060 && code <= 0x206f)
        || code == 0xfeff || (code >= 0xfff9 && code <= 0xfffb);
}

}  // namespace

std::string shown(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        if (is_printable_ascii(text[pos])) {
            out += text[pos++];
            continue;
        }
        char32_t code = 0;
        const std::size_t length = utf8_character(text, pos, &code);
        if (length == 0 || is_invisible(code)) {
            out += '?';
            pos += length == 0 ? 1 : length;
            continue;
        }
        out += text.substr(pos, length);
        pos += length;
    }
    return out;
}

}  // namespace vandrel
