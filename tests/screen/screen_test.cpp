/*
 * Draws the proxy's screen with the output switched off and checks the character and attribute
 * left in each cell. The screen is shared state behind free functions, not an object, so the
 * fixture sets it up again before each test. Order counts there: opening sets the size, painting
 * fills the grid with the base colours, and the frame and separator go on top. On the 32 x 96
 * grid, log lines enter at row 30 and move up as far as row 20, between the side borders.
 */
#include "proxy/screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel {
namespace {

constexpr const char* title = " VANDREL - POP3 Proxy Server ";

// The proxy's screen as start-up leaves it, drawn nowhere.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        screen_set_output(-1);
        screen_open(32, 96);
        // Background 8 with text colour 0 gives the attribute 0x80 that the blank cells and the
        // frame carry.
        screen_paint(8, 0);
        screen_frame(title);
        // 94 is the width without the two side borders. The label replaces ten characters with
        // ten, so the length stays the same, and it appears in columns 2 to 11.
        std::string separator(94, '\xC4');
        separator.replace(1, 10, "[Messages]");
        screen_put(19, 1, 0, "%s", separator.c_str());
    }

    static Cell at(int row, int column) { return cell_at(screen_cells(), row, column); }
    // Both ends are included: 1 to 7 gives seven characters.
    static std::string text(int row, int from, int to)
    {
        std::string s;
        for (int c = from; c <= to; ++c)
            s += static_cast<char>(cell_character(at(row, c)));
        return s;
    }
    // Copies the cells of both end rows and all between, so the result keeps its contents when the
    // screen is drawn on afterwards.
    static std::vector<Cell> snapshot(int first_row, int last_row)
    {
        const CellScreen& screen = screen_cells();
        return {screen.cells + first_row * screen.columns, screen.cells + (last_row + 1) * screen.columns};
    }
};

TEST_F(ScreenTest, StartUpLayout)
{
    ScreenMode mode{};
    cell_get_mode(screen_cells(), mode);
    ASSERT_EQ(mode.rows, 32);
    ASSERT_EQ(mode.columns, 96);

    // The title starts at column 2, and title_end is the first column after it, where the upper
    // border goes on.
    const int title_end = 2 + static_cast<int>(std::string(title).size());
    for (int c = 1; c <= 94; ++c) {
        if (c >= 2 && c < title_end) {
            EXPECT_EQ(at(0, c), make_cell(static_cast<std::uint8_t>(title[c - 2]), 0x81)) << c;
        } else {
            EXPECT_EQ(at(0, c), make_cell(223, 0x80)) << c;
        }
        EXPECT_EQ(at(31, c), make_cell(220, 0x80)) << c;
    }
    for (int r = 0; r < 32; ++r) {
        EXPECT_EQ(at(r, 0), make_cell(219, 0x80)) << r;
        EXPECT_EQ(at(r, 95), make_cell(219, 0x80)) << r;
    }
    for (int r = 1; r <= 30; ++r) {
        // Row 19 holds the separator and is checked below.
        if (r == 19)
            continue;
        for (int c = 1; c <= 94; ++c)
            ASSERT_EQ(at(r, c), make_cell(' ', 0x80)) << r << "," << c;
    }
    EXPECT_EQ(text(19, 2, 11), "[Messages]");
    EXPECT_EQ(at(19, 1), make_cell(196, 0x80));
    for (int c = 12; c <= 94; ++c)
        EXPECT_EQ(at(19, c), make_cell(196, 0x80)) << c;
    EXPECT_EQ(at(19, 95), make_cell(219, 0x80));
}

TEST_F(ScreenTest, TitleIsPlainTextNotAFormat)
{
    // Used as a format, this title would fetch arguments that were not passed, and %n would write
    // through one of them.
    screen_frame("%s%d%n");
    EXPECT_EQ(text(0, 2, 7), "%s%d%n");
}

TEST_F(ScreenTest, TwelfthLogLinePushesTheFirstOut)
{
    const std::vector<Cell> above = snapshot(0, 19);
    const std::vector<Cell> below = snapshot(31, 31);
    // The log area has eleven rows, 20 to 30, so the twelfth line must push the first one out.
    for (int i = 1; i <= 12; ++i)
        screen_log(log_region, 0, "line %02d", i);
    EXPECT_EQ(snapshot(0, 19), above);
    for (int r = 20; r <= 30; ++r) {
        EXPECT_EQ(text(r, 1, 7), "line " + std::string(r - 18 < 10 ? "0" : "") + std::to_string(r - 18)) << r;
        EXPECT_EQ(at(r, 0), make_cell(219, 0x80));
        EXPECT_EQ(at(r, 95), make_cell(219, 0x80));
    }
    EXPECT_EQ(snapshot(31, 31), below);
}

TEST_F(ScreenTest, EmptyLogLineStillScrollsInABlankOfItsColour)
{
    screen_log(log_region, 10, "x");
    // The empty text still moves the x from row 30 to row 29 and leaves row 30 blank in its own
    // colour.
    screen_log(log_region, 5, "%s", "");
    for (int c = 1; c <= 94; ++c)
        EXPECT_EQ(at(30, c), make_cell(' ', 0x85)) << c;
    EXPECT_EQ(at(29, 1), make_cell('x', 0x8A));
    for (int c = 2; c <= 94; ++c)
        EXPECT_EQ(at(29, c), make_cell(' ', 0x8A)) << c;
    EXPECT_EQ(at(29, 0), make_cell(219, 0x80));
    EXPECT_EQ(at(29, 95), make_cell(219, 0x80));
}

TEST_F(ScreenTest, LogLineColoursTakeTheScreensBackground)
{
    // The painted background 8 stays in the high four bits and the line's colour fills the low
    // four: 12 gives 0x8C.
    const struct {
        int colour;
        std::uint8_t attribute;
    } cases[] = {{0, 0x80}, {12, 0x8C}, {10, 0x8A}, {5, 0x85}, {4, 0x84}, {15, 0x8F}};
    for (const auto& c : cases) {
        screen_log(log_region, c.colour, "verdict");
        EXPECT_EQ(at(30, 1), make_cell('v', c.attribute)) << c.colour;
        // Column 50 lies well past the text, so this shows that the rest of the row takes the
        // colour too.
        EXPECT_EQ(at(30, 50), make_cell(' ', c.attribute)) << c.colour;
    }
}

TEST_F(ScreenTest, TextIsCutAfter255Characters)
{
    std::string long_text;
    for (int i = 0; i < 300; ++i)
        long_text += static_cast<char>('0' + i % 10);
    screen_put(1, 1, 0, "%s", long_text.c_str());
    // 95 cells on row 1, 96 on row 2, 64 on row 3.
    EXPECT_EQ(text(1, 1, 95) + text(2, 0, 95) + text(3, 0, 63), long_text.substr(0, 255));
    EXPECT_EQ(at(3, 64), make_cell(' ', 0x80));
    // This is character 95 + 96 = 191 of the text, and 191 % 10 is 1.
    EXPECT_EQ(at(3, 0), make_cell('1', 0x80));  // over the frame: nothing is clipped
}

TEST_F(ScreenTest, CrLfShowsAsTwoGlyphCellsAndDoesNotMoveOn)
{
    screen_log(log_region, 12, "-ERR no such message\r\n");
    EXPECT_EQ(text(30, 1, 20), "-ERR no such message");
    EXPECT_EQ(at(30, 21), make_cell(13, 0x8C));
    EXPECT_EQ(at(30, 22), make_cell(10, 0x8C));
    EXPECT_EQ(at(30, 23), make_cell(' ', 0x8C));
    EXPECT_EQ(at(31, 1), make_cell(220, 0x80));
}

TEST_F(ScreenTest, EscapeAndOtherControlBytesBecomeCells)
{
    // The text starts at column 1, so the five characters of "-ERR " fill columns 1 to 5 and the
    // escape byte lands in column 6.
    screen_log(log_region, 12, "-ERR \x1b[2J\x07\x08 end");
    EXPECT_EQ(at(30, 6), make_cell(0x1B, 0x8C));
    EXPECT_EQ(text(30, 7, 9), "[2J");
    EXPECT_EQ(at(30, 10), make_cell(0x07, 0x8C));
    EXPECT_EQ(at(30, 11), make_cell(0x08, 0x8C));
    EXPECT_EQ(text(30, 12, 15), " end");
}

TEST_F(ScreenTest, LongLogLineWrapsOverTheFrameAndStopsAtTheEnd)
{
    std::string long_text;
    for (int i = 0; i < 100; ++i)
        long_text += static_cast<char>('a' + i % 26);
    // From column 1, 95 characters reach the right edge, over the border in column 95; the other
    // five go to the start of row 31.
    screen_log(log_region, 0, "%s", long_text.c_str());
    EXPECT_EQ(text(30, 1, 95), long_text.substr(0, 95));
    EXPECT_EQ(text(31, 0, 4), long_text.substr(95, 5));
    EXPECT_EQ(at(31, 5), make_cell(220, 0x80));

    // Six cells remain from column 90, so 6789 is dropped.
    screen_put(31, 90, 4, "0123456789");
    EXPECT_EQ(text(31, 90, 95), "012345");
    EXPECT_EQ(at(0, 0), make_cell(219, 0x80));  // nothing wraps round to the top
    EXPECT_EQ(at(0, 1), make_cell(223, 0x80));
}

TEST_F(ScreenTest, CloseLeavesTheConsoleModeClearedToLightGreyOnBlack)
{
    screen_log(log_region, 12, "something");
    screen_close();
    const CellScreen& screen = screen_cells();
    ScreenMode mode{};
    cell_get_mode(screen, mode);
    EXPECT_EQ(mode.rows, 25);  // the console's own mode: no terminal here
    EXPECT_EQ(mode.columns, 80);
    // The low byte 0x20 is a space, and the high byte 0x07 is light grey on black.
    for (int i = 0; i < mode.rows * mode.columns; ++i)
        ASSERT_EQ(screen.cells[i], 0x0720) << i;
}

TEST_F(ScreenTest, RefusedSizeKeepsTheSizeInForce)
{
    // One row more than the maximum is refused, and the painting and framing after it must still
    // use 32 x 96.
    screen_open(cell_screen_max_rows + 1, 96);
    screen_paint(8, 0);
    screen_frame(title);
    ScreenMode mode{};
    cell_get_mode(screen_cells(), mode);
    EXPECT_EQ(mode.rows, 32);
    EXPECT_EQ(mode.columns, 96);
    EXPECT_EQ(at(31, 95), make_cell(219, 0x80));
    EXPECT_EQ(at(31, 94), make_cell(220, 0x80));
}

TEST_F(ScreenTest, LockIsRecursive)
{
    // With a lock that is not recursive, the second call would block its own thread, so the test
    // would hang rather than fail.
    screen_lock();
    screen_lock();
    screen_log(log_region, 0, "inside");
    screen_unlock();
    screen_unlock();
    EXPECT_EQ(text(30, 1, 6), "inside");
}

}  // namespace
}  // namespace vandrel
