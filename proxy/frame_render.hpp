// Turns a cell screen into the bytes a terminal needs to show it. Pure: no
// I/O. Cell characters only ever leave as their UTF-8 glyphs, so nothing a
// cell holds can act on the terminal.
#pragma once

#include "proxy/cell_screen.hpp"

#include <cstdint>
#include <string>

namespace vandrel {

// The terminal's SGR sequence for a PC attribute: the palette's 16 colours
// as the terminal's 16 (foreground 30-37/90-97, background 40-47/100-107).
std::string attribute_sgr(std::uint8_t attribute);

// The output that brings a terminal of size `view` showing `shown` to
// showing `next`, drawn from its top-left corner and cut to what fits.
// With `shown` null (or of another size), the terminal is cleared and every
// visible cell drawn; otherwise only the cells that changed.
std::string render_frame(const CellScreen* shown, const CellScreen& next, ScreenMode view);

}  // namespace vandrel
