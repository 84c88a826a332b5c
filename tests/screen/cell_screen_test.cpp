/*
 * Runs the cell-grid operations on a small screen held in memory: mode changes, rectangle scrolls
 * and wrapping writes. The fixture puts a different letter in each cell, so comparing a row as a
 * string shows which cell moved where. The expected strings follow from that lettering: the rows
 * start out as abcdef, ghijkl, mnopqr and stuvwx. Calls that must be refused are checked for their
 * error code and for leaving the letters alone.
 */
#include "proxy/cell_screen.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vandrel {
namespace {

// A 4 x 6 screen whose cell at (r, c) holds the character 'a' + r*6 + c.
class CellScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The size must be set before the letters go in, because setting a mode clears the cells.
        ASSERT_EQ(cell_set_mode(*screen, ScreenMode{4, 6}), cell_ok);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 6; ++c)
                screen->cells[r * 6 + c] =
                    make_cell(static_cast<std::uint8_t>('a' + r * 6 + c), 0x07);
    }
    // Attributes are dropped here, so a test that cares about colour has to look at the cell
    // itself.
    std::string row_text(int row) const
    {
        std::string text;
        for (int c = 0; c < 6; ++c)
            text += static_cast<char>(cell_character(cell_at(*screen, row, c)));
        return text;
    }
    std::unique_ptr<CellScreen> screen = std::make_unique<CellScreen>();
};

TEST_F(CellScreenTest, SetModeClearsAndRefusesImpossibleSizes)
{
    ScreenMode mode{};
    EXPECT_EQ(cell_set_mode(*screen, ScreenMode{0, 80}), cell_error_mode);
    EXPECT_EQ(cell_set_mode(*screen, ScreenMode{25, cell_screen_max_columns + 1}), cell_error_mode);
    cell_get_mode(*screen, mode);
    EXPECT_EQ(mode.rows, 4);
    EXPECT_EQ(mode.columns, 6);
    EXPECT_EQ(row_text(0), "abcdef");  // a refused size changes nothing

    ASSERT_EQ(cell_set_mode(*screen, ScreenMode{32, 96}), cell_ok);
    cell_get_mode(*screen, mode);
    EXPECT_EQ(mode.rows, 32);
    EXPECT_EQ(mode.columns, 96);
    // The letters from the set-up sat in the first 24 of these 3072 cells, so a mode change that
    // kept old contents would fail here.
    for (int i = 0; i < 32 * 96; ++i)
        ASSERT_EQ(screen->cells[i], cleared_cell);
}

TEST_F(CellScreenTest, ScrollUpMovesOnlyTheRectangle)
{
    const Cell fill = make_cell('.', 0x1E);
    // The rectangle is rows 1 to 2 and columns 1 to 4, both ends included. Row 1 keeps g and l and
    // takes nopq from row 2, which keeps m and r around four fill cells.
    ASSERT_EQ(cell_scroll_up(*screen, 1, 1, 2, 4, 1, fill), cell_ok);
    EXPECT_EQ(row_text(0), "abcdef");
    EXPECT_EQ(row_text(1), "gnopql");
    EXPECT_EQ(row_text(2), "m....r");
    EXPECT_EQ(row_text(3), "stuvwx");
    EXPECT_EQ(cell_attribute(cell_at(*screen, 2, 1)), 0x1E);
}

TEST_F(CellScreenTest, BoundsPastTheScreenMeanItsLastRowAndColumn)
{
    const Cell fill = make_cell(' ', 0x80);
    // Bottom 4 and right 6 count as 3 and 5, and five lines exceed the four rows, so all 24 cells
    // become fill.
    ASSERT_EQ(cell_scroll_up(*screen, 0, 0, 4, 6, 5, fill), cell_ok);  // one past, as paint does
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(screen->cells[i], fill);
}

TEST_F(CellScreenTest, ScrollByMoreThanTheHeightFillsAndZeroLinesKeeps)
{
    const Cell fill = make_cell('.', 0x07);
    ASSERT_EQ(cell_scroll_up(*screen, 2, 0, 3, 5, 0, fill), cell_ok);
    EXPECT_EQ(row_text(2), "mnopqr");
    ASSERT_EQ(cell_scroll_up(*screen, 2, 0, 3, 5, 9, fill), cell_ok);
    EXPECT_EQ(row_text(1), "ghijkl");
    EXPECT_EQ(row_text(2), "......");
    EXPECT_EQ(row_text(3), "......");
}

TEST_F(CellScreenTest, WritesWrapToTheNextRowAndStopAtTheEnd)
{
    std::vector<Cell> cells;
    for (char ch : std::string("0123456789"))
        cells.push_back(make_cell(static_cast<std::uint8_t>(ch), 0x07));
    // From column 3, row 1 has room for 012, row 2 takes 345678 and the 9 lands at the start of
    // row 3.
    ASSERT_EQ(cell_write_cell_str(*screen, cells, 1, 3), cell_ok);
    EXPECT_EQ(row_text(1), "ghi012");
    EXPECT_EQ(row_text(2), "345678");
    EXPECT_EQ(row_text(3), "9tuvwx");

    // The 9 and t are left from before. Four cells remain from column 2, so 456789 is dropped and
    // the call still reports success.
    ASSERT_EQ(cell_write_cell_str(*screen, cells, 3, 2), cell_ok);
    EXPECT_EQ(row_text(3), "9t0123");  // the rest falls off the end of the screen
    EXPECT_EQ(row_text(0), "abcdef");

    ASSERT_EQ(cell_write_n_cell(*screen, make_cell('#', 0x07), 100, 2, 4), cell_ok);
    EXPECT_EQ(row_text(2), "3456##");
    EXPECT_EQ(row_text(3), "######");
}

TEST_F(CellScreenTest, StartsOffTheScreenAreRefused)
{
    const Cell cell = make_cell('#', 0x07);
    // Row 4 and column 6 are the first ones off the screen. A start is refused there, while the
    // far bounds of a scroll are cut back.
    EXPECT_EQ(cell_write_n_cell(*screen, cell, 1, 4, 0), cell_error_row);
    EXPECT_EQ(cell_write_n_cell(*screen, cell, 1, 0, 6), cell_error_column);
    EXPECT_EQ(cell_write_cell_str(*screen, std::span<const Cell>(&cell, 1), 9, 0), cell_error_row);
    EXPECT_EQ(cell_scroll_up(*screen, 4, 0, 9, 9, 1, cell), cell_error_row);
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(row_text(r).find('#'), std::string::npos);
}

}  // namespace
}  // namespace vandrel
