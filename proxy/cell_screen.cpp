/*
 * Keeps a text screen in one flat array, packed at the current width: each row begins right behind
 * the one before, so a run of cells that passes a row's end lands on the next row. A zeroed screen
 * has no rows, so scrolls and writes are refused until cell_set_mode has given it a size. They
 * check only where they start and cut the far end to the screen.
 */
#include "proxy/cell_screen.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>

namespace vandrel {

namespace {

std::size_t index_of(const CellScreen& screen, int row, int column)
{
    return static_cast<std::size_t>(row) * screen.columns + static_cast<std::size_t>(column);
}

// The row is tested first, so a start beyond both limits reports cell_error_row.
int check_start(const CellScreen& screen, std::uint16_t row, std::uint16_t column)
{
    if (row >= screen.rows)
        return cell_error_row;
    if (column >= screen.columns)
        return cell_error_column;
    return cell_ok;
}

}  // namespace

int cell_get_mode(const CellScreen& screen, ScreenMode& mode)
{
    mode.rows = screen.rows;
    mode.columns = screen.columns;
    return cell_ok;
}

int cell_set_mode(CellScreen& screen, const ScreenMode& mode)
{
    if (mode.rows == 0 || mode.columns == 0 || mode.rows > cell_screen_max_rows
        || mode.columns > cell_screen_max_columns)
        return cell_error_mode;
    screen.rows = mode.rows;
    screen.columns = mode.columns;
    // The width is also the stride of index_of, so cells kept from another width would turn up at
    // other positions.
    std::fill_n(screen.cells, static_cast<std::size_t>(mode.rows) * mode.columns, cleared_cell);
    return cell_ok;
}

int cell_scroll_up(CellScreen& screen, std::uint16_t top, std::uint16_t left, std::uint16_t bottom,
                   std::uint16_t right, std::uint16_t lines, Cell fill)
{
    if (int rc = check_start(screen, top, left); rc != cell_ok)
        return rc;
    // Both ends are inclusive: on 25 rows a bottom of 65535 becomes row 24.
    const int last_row = std::min<int>(bottom, screen.rows - 1);
    const int last_column = std::min<int>(right, screen.columns - 1);
    if (last_row < top || last_column < left)
        return cell_ok;
    const int height = last_row - top + 1;
    const int shift = std::min<int>(lines, height);
    const auto width = static_cast<std::size_t>(last_column - left + 1);
    // Going downwards reads each row before it is overwritten. With top 2, last_row 5 and shift 1,
    // rows 3 to 5 move to 2 to 4, and row 5 is left for the fill.
    for (int row = top; row + shift <= last_row; ++row) {
        const Cell* from = &screen.cells[index_of(screen, row + shift, left)];
        std::copy_n(from, width, &screen.cells[index_of(screen, row, left)]);
    }
    for (int row = last_row - shift + 1; row <= last_row; ++row)
        std::fill_n(&screen.cells[index_of(screen, row, left)], width, fill);
    return cell_ok;
}

int cell_write_n_cell(CellScreen& screen, Cell cell, std::uint16_t count, std::uint16_t row,
                      std::uint16_t column)
{
    if (int rc = check_start(screen, row, column); rc != cell_ok)
        return rc;
    const std::size_t start = index_of(screen, row, column);
    // Cells left up to the screen's end: on 25 by 80, row 24 and column 70 give 2000 - 1990 = 10,
    // so a count of 100 writes 10.
    const std::size_t room = static_cast<std::size_t>(screen.rows) * screen.columns - start;
    std::fill_n(&screen.cells[start], std::min<std::size_t>(count, room), cell);
    return cell_ok;
}

int cell_write_cell_str(CellScreen& screen, std::span<const Cell> cells, std::uint16_t row,
                        std::uint16_t column)
{
    if (int rc = check_start(screen, row, column); rc != cell_ok)
        return rc;
    const std::size_t start = index_of(screen, row, column);
    const std::size_t room = static_cast<std::size_t>(screen.rows) * screen.columns - start;
    std::copy_n(cells.data(), std::min(cells.size(), room), &screen.cells[start]);
    return cell_ok;
}

Cell cell_at(const CellScreen& screen, int row, int column)
{
    assert(row >= 0 && row < screen.rows && column >= 0 && column < screen.columns);
    return screen.cells[index_of(screen, row, column)];
}

}  // namespace vandrel
