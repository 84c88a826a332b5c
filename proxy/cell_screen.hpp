// A text screen held in memory: rows of cells, each a code-page character
// and an attribute, with the few operations a text-mode console offers.
// Pure: no I/O, no locking; the caller serialises access.
#pragma once

#include <cstdint>
#include <span>

namespace vandrel {

// A cell as one 16-bit value: the character in the low byte, the attribute
// (foreground in the low four bits, background in the high four) in the high.
using Cell = std::uint16_t;

constexpr Cell make_cell(std::uint8_t character, std::uint8_t attribute)
{
    return static_cast<Cell>(character | (attribute << 8));
}
constexpr std::uint8_t cell_character(Cell cell)
{
    return static_cast<std::uint8_t>(cell & 0xFF);
}
constexpr std::uint8_t cell_attribute(Cell cell)
{
    return static_cast<std::uint8_t>(cell >> 8);
}

// A light grey blank on black: what a cleared console shows.
inline constexpr Cell cleared_cell = 0x0720;

// The size limits of a screen; any terminal of a sane size fits.
inline constexpr int cell_screen_max_rows = 200;
inline constexpr int cell_screen_max_columns = 400;

struct ScreenMode {
    std::uint16_t rows;
    std::uint16_t columns;
};

// Return codes of the operations.
inline constexpr int cell_ok = 0;
inline constexpr int cell_error_mode = 355;    // a size of 0 or beyond the limits
inline constexpr int cell_error_row = 358;     // a start row beyond the screen
inline constexpr int cell_error_column = 359;  // a start column beyond the screen

// Fixed storage, so a screen is trivially destructible and can outlive every
// thread that draws on it. A zero-initialised screen has no rows.
struct CellScreen {
    std::uint16_t rows;
    std::uint16_t columns;
    Cell cells[cell_screen_max_rows * cell_screen_max_columns];  // row after row
};

// Fills `mode` with the screen's size; always cell_ok.
int cell_get_mode(const CellScreen& screen, ScreenMode& mode);

// Gives the screen the size of `mode`, every cell cleared_cell; a size of 0
// or past the limits is refused with cell_error_mode and changes nothing.
int cell_set_mode(CellScreen& screen, const ScreenMode& mode);

// Moves the lines of the rectangle up by `lines`, losing its top lines and
// filling the freed bottom lines with `fill`; `lines` at least the height
// fills the whole rectangle. A bottom row or right column past the screen
// means its last one.
int cell_scroll_up(CellScreen& screen, std::uint16_t top, std::uint16_t left, std::uint16_t bottom,
                   std::uint16_t right, std::uint16_t lines, Cell fill);

// Writes `cell` `count` times from (row, column) on, going on at column 0 of
// the next row at each row's end and stopping at the end of the screen.
int cell_write_n_cell(CellScreen& screen, Cell cell, std::uint16_t count, std::uint16_t row,
                      std::uint16_t column);

// Writes `cells` from (row, column) on, wrapping and stopping as
// cell_write_n_cell does.
int cell_write_cell_str(CellScreen& screen, std::span<const Cell> cells, std::uint16_t row,
                        std::uint16_t column);

// The cell at (row, column), which must lie on the screen.
Cell cell_at(const CellScreen& screen, int row, int column);

}  // namespace vandrel
