/*
 * Checks that a cell grid becomes terminal output that shows those same cells. Some tests compare
 * the escape text itself, others feed it to the model terminal and look at what each position then
 * holds. With no earlier grid the renderer erases and draws a full frame; with one it sends just
 * the differences.
 */
#include "proxy/frame_render.hpp"

#include "proxy/glyphs.hpp"
#include "tests/screen/model_terminal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vandrel {
namespace {

// The result of cell_set_mode is dropped, so the mode passed in must be one it accepts.
std::unique_ptr<CellScreen> make_screen(ScreenMode mode, Cell fill)
{
    auto screen = std::make_unique<CellScreen>();
    cell_set_mode(*screen, mode);
    std::fill_n(screen->cells, mode.rows * mode.columns, fill);
    return screen;
}

TEST(AttributeSgr, PaletteColoursMapToTheTerminalsSixteen)
{
    // The low four bits choose the text colour and the high four the background. The palette has
    // blue as 1 and red as 4, the terminal the reverse, so 0x84 gives 31 on 100. Colours from 8 up
    // use the bright codes: 0x8C gives 91.
    const struct {
        std::uint8_t attribute;
        const char* sgr;
    } cases[] = {
        {0x80, "\x1b[0;30;100m"},  // black on dark grey: the frame
        {0x81, "\x1b[0;34;100m"},  // blue title
        {0x84, "\x1b[0;31;100m"},  // red errors
        {0x85, "\x1b[0;35;100m"},  // magenta unsure
        {0x8A, "\x1b[0;92;100m"},  // light green non-spam
        {0x8C, "\x1b[0;91;100m"},  // light red spam
        {0x07, "\x1b[0;37;40m"},   // light grey on black: the cleared console
        {0x36, "\x1b[0;33;46m"},   // brown on cyan
        {0xF9, "\x1b[0;94;107m"},  // light blue on white
    };
    for (const auto& c : cases)
        EXPECT_EQ(attribute_sgr(c.attribute), c.sgr) << std::hex << int(c.attribute);
}

// Every byte value, ESC and CR LF among them, with every attribute, must
// arrive as its glyph in its colours and never as a control.
TEST(RenderFrame, EveryByteArrivesAsItsGlyphAndNothingRaw)
{
    auto screen = make_screen(ScreenMode{8, 32}, cleared_cell);
    // Pairing byte i with attribute 255 - i covers all 256 values of both in one frame of 8 x 32
    // cells.
    for (int i = 0; i < 256; ++i)
        screen->cells[i] =
            make_cell(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i));
    const std::string out = render_frame(nullptr, *screen, ScreenMode{8, 32});

    test::ModelTerminal terminal;
    terminal.feed(out);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(terminal.faults.empty()) << terminal.faults.front();
    EXPECT_EQ(terminal.erases, 1);
    for (int i = 0; i < 256; ++i) {
        const auto shown = terminal.cells.find({i / 32, i % 32});
        ASSERT_NE(shown, terminal.cells.end()) << "byte " << i;
        EXPECT_EQ(shown->second.glyph, glyph_utf8(static_cast<std::uint8_t>(i))) << "byte " << i;
        const std::string expected = attribute_sgr(static_cast<std::uint8_t>(255 - i));
        const std::string got = "\x1b[0;" + std::to_string(shown->second.foreground) + ';'
            + std::to_string(shown->second.background) + 'm';
        EXPECT_EQ(got, expected) << "byte " << i;
    }
}

TEST(RenderFrame, OnlyChangedCellsAreSentAgain)
{
    auto before = make_screen(ScreenMode{32, 96}, make_cell(' ', 0x80));
    auto after = make_screen(ScreenMode{32, 96}, make_cell(' ', 0x80));
    after->cells[20 * 96 + 1] = make_cell('(', 0x80);
    after->cells[20 * 96 + 2] = make_cell('*', 0x8C);
    const std::string out = render_frame(before.get(), *after, ScreenMode{32, 96});
    // Positions count from one, so row 20, column 1 is sent as 21;2. The second cell needs no
    // move, as the cursor already stands there.
    EXPECT_EQ(out, "\x1b[21;2H\x1b[0;30;100m(\x1b[0;91;100m*\x1b[0m");
    EXPECT_EQ(render_frame(after.get(), *after, ScreenMode{32, 96}), "");
}

TEST(RenderFrame, ASmallerTerminalShowsTheTopLeftPart)
{
    auto screen = make_screen(ScreenMode{32, 96}, make_cell(219, 0x80));
    test::ModelTerminal terminal;
    terminal.feed(render_frame(nullptr, *screen, ScreenMode{24, 80}));
    EXPECT_TRUE(terminal.faults.empty());
    // Cells outside 24 x 80 must not be sent at all: the model has no edge and would record them.
    EXPECT_EQ(terminal.cells.size(), 24u * 80u);
    EXPECT_EQ(terminal.cells.count({23, 79}), 1u);
    EXPECT_EQ(terminal.cells.count({23, 80}), 0u);
    EXPECT_EQ(terminal.cells.count({24, 0}), 0u);
}

}  // namespace
}  // namespace vandrel
