/*
 * Builds the escape sequences and glyphs that take a terminal from one cell screen to the next.
 * The frame loop remembers where the last glyph left the cursor and which attribute is in force,
 * and emits a move or a colour change only when the next drawn cell needs it.
 */
#include "proxy/frame_render.hpp"

#include "proxy/glyphs.hpp"

#include <algorithm>

namespace vandrel {

namespace {

// The PC palette holds blue in bit 0 and red in bit 2; the terminal's
// colour numbers hold red in bit 0 and blue in bit 2.
int ansi_colour(int pc)
{
    // Bit 1, green, stays in place while the outer two swap: 1 becomes 4, and 6 becomes 3.
    return (pc & 0x2) | ((pc & 0x1) << 2) | ((pc & 0x4) >> 2);
}

void move_to(std::string& out, int row, int column)
{
    // Terminal positions count from 1, cells from 0.
    out += "\x1b[";
    out += std::to_string(row + 1);
    out += ';';
    out += std::to_string(column + 1);
    out += 'H';
}

}  // namespace

std::string attribute_sgr(std::uint8_t attribute)
{
    const int foreground = attribute & 0x0F;
    const int background = attribute >> 4;
    // The low three bits pick the colour and the fourth its bright range: 0x1E has foreground 14,
    // 90 + 3 = 93, and background 1, 40 + 4 = 44.
    const int fg = (foreground < 8 ? 30 : 90) + ansi_colour(foreground & 7);
    const int bg = (background < 8 ? 40 : 100) + ansi_colour(background & 7);
    return "\x1b[0;" + std::to_string(fg) + ';' + std::to_string(bg) + 'm';
}

std::string render_frame(const CellScreen* shown, const CellScreen& next, ScreenMode view)
{
    std::string out;
    // Equal sizes are what allow the loop to read `shown` at the same row and column as `next`.
    const bool full =
        shown == nullptr || shown->rows != next.rows || shown->columns != next.columns;
    if (full)
        out += "\x1b[0m\x1b[2J";
    const int rows = std::min<int>(next.rows, view.rows);
    const int columns = std::min<int>(next.columns, view.columns);
    // No cell has these values, so the first one drawn sets both position and colour.
    int attribute = -1;
    int cursor_row = -1;
    int cursor_column = -1;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            const Cell cell = cell_at(next, row, column);
            if (!full && cell_at(*shown, row, column) == cell)
                continue;
            // A new row differs from cursor_row and so gets its own move; nothing depends on the
            // terminal wrapping at its edge.
            if (row != cursor_row || column != cursor_column)
                move_to(out, row, column);
            if (cell_attribute(cell) != attribute) {
                attribute = cell_attribute(cell);
                out += attribute_sgr(cell_attribute(cell));
            }
            out += glyph_utf8(cell_character(cell));
            cursor_row = row;
            cursor_column = column + 1;
        }
    }
    // Still -1 means no cell was drawn: an unchanged screen gives an empty string.
    if (attribute != -1)
        out += "\x1b[0m";
    return out;
}

}  // namespace vandrel
