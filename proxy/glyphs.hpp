// How each byte of the PC code page (437) looks: its Unicode glyph as UTF-8.
#pragma once

#include <cstdint>
#include <string_view>

namespace vandrel {

// The UTF-8 form of the glyph the code page shows for `byte`: the bytes
// below 32 and 127 have picture glyphs (13 is U+266A, 10 is U+25D9), never
// control characters, and 0 shows as a blank; it never holds a control
// byte.
std::string_view glyph_utf8(std::uint8_t byte);

}  // namespace vandrel
