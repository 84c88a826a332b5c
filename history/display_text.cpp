/*
 * Decodes bytes one UTF-8 character at a time. character_at does the checking for both public
 * functions: is_utf8 gives up at its first refusal, while display_text puts a replacement there,
 * moves on one byte and tries again.
 */
#include "history/display_text.hpp"

#include <cstdint>

namespace vandrel {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the well-formed character at the start of `bytes`, 0 when
// there is none; *code receives its value.
std::size_t character_at(std::string_view bytes, std::uint32_t* code)
{
    const auto first = static_cast<unsigned char>(bytes[0]);
    std::size_t length;
    std::uint32_t value;
    // The smallest value that needs this length; anything below it is an overlong form.
    std::uint32_t least;
    if (first < 0x80) {
        *code = first;
        return 1;
    } else if (first >= 0xC2 && first <= 0xDF) {
        length = 2, value = first & 0x1F, least = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3, value = first & 0x0F, least = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4, value = first & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // E0 80 AF, for one, decodes to 0x2F, below the 0x800 that three bytes start at, and is
    // refused.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code = value;
    return length;
}

}  // namespace

bool is_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        std::uint32_t code = 0;
        std::size_t length = character_at(bytes, &code);
        if (length == 0)
            return false;
        bytes.remove_prefix(length);
    }
    return true;
}

std::string display_text(std::string_view bytes, std::size_t max_bytes, bool keep_lines)
{
    std::string out;
    out.reserve(bytes.size() < max_bytes ? bytes.size() : max_bytes);
    while (!bytes.empty()) {
        std::uint32_t code = 0;
        std::size_t length = character_at(bytes, &code);
        std::string_view piece;
        if (length == 0) {
            piece = replacement;
            // Skipping a single byte saves what follows a broken start: E2 41 becomes U+FFFD and
            // then "A".
            length = 1;
        } else if (code == '\r' && keep_lines) {
            bytes.remove_prefix(1);
            continue;
        } else if ((code == '\n' || code == '\t') && keep_lines) {
            piece = bytes.substr(0, 1);
        } else if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
            piece = " ";
        } else {
            piece = bytes.substr(0, length);
        }
        // A piece goes in whole or ends the text: with two bytes left, a three-byte character is
        // not begun.
        if (out.size() + piece.size() > max_bytes)
            break;
        out.append(piece);
        bytes.remove_prefix(length);
    }
    return out;
}

}  // namespace vandrel
