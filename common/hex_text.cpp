/*
 * Writes bytes as hexadecimal digits, high half first, and checks text for that form.
 */
#include "common/hex_text.hpp"

namespace vandrel {

std::string hex_text(std::span<const unsigned char> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

bool is_hex_text(std::string_view text, std::size_t length)
{
    if (text.size() != length)
        return false;
    for (char c : text) {
        // Capitals are refused, so each value has one spelling and texts can be compared as they
        // are.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace vandrel
