// The code point a UTF-8 sequence of one character stands for, so that a
// test can judge the characters a table of UTF-8 forms holds.
#pragma once

#include <string_view>

namespace vandrel::test {

// The code point of the one character `utf8` holds, from its lead byte and
// continuation bytes; U+FFFD for anything that is not one character.
inline char32_t code_point_of_utf8(std::string_view utf8)
{
    if (utf8.empty())
        return U'\uFFFD';
    const auto lead = static_cast<unsigned char>(utf8[0]);
    std::size_t length = lead < 0x80 ? 1
        : lead >= 0xF0               ? 4
        : lead >= 0xE0               ? 3
        : lead >= 0xC0               ? 2
                                     : 0;
    if (length == 0 || length != utf8.size())
        return U'\uFFFD';
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t point = lead & lead_bits[length];
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(utf8[i]);
        if ((next & 0xC0) != 0x80)
            return U'\uFFFD';
        point = (point << 6) | (next & 0x3F);
    }
    return point;
}

}  // namespace vandrel::test
