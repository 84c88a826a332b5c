// The proxy's framed, coloured text screen: operations on a grid of cells
// (a code-page character and an attribute each), shared by every thread.
// Every operation but screen_lock and screen_unlock holds the screen lock
// for its whole run. Colours are foreground colours 0 to 15 of the standard
// text palette; cells take their background from the painted screen.
#pragma once

#include "proxy/cell_screen.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel {

// The colours of the standard text palette that the proxy uses, by name.
namespace colour {
inline constexpr int black = 0;         // the listening line, statistics
inline constexpr int blue = 1;          // the title
inline constexpr int red = 4;           // errors
inline constexpr int magenta = 5;       // UNSURE, hints
inline constexpr int light_grey = 7;    // a cleared console's text
inline constexpr int dark_grey = 8;     // the screen's background
inline constexpr int light_green = 10;  // NONSPAM
inline constexpr int light_red = 12;    // SPAM, the server's refusals
}  // namespace colour

struct ScreenRegion {
    std::uint16_t top;
    std::uint16_t left;
    std::uint16_t bottom;
    std::uint16_t right;
};

// The log area: rows 20 to 30, columns 1 to 94.
inline constexpr ScreenRegion log_region{20, 1, 30, 94};

// Saves the console's mode and sets one of rows x columns.
int screen_open(int rows, int columns);
// Sets the screen's attribute and fills the whole screen with blanks of it.
int screen_paint(int background, int foreground);
// Draws the border and writes `title` (as plain text) into the top border.
int screen_frame(const char* title);
// Formats the text (cut after 255 characters) and writes it at (row, column).
int screen_put(int row, int column, int colour, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Scrolls `region` up one line and writes the formatted text on its bottom
// row from its left column. When the screen's output is no terminal, the
// text also goes there as one plain line with the time (plain_log_line.hpp).
int screen_log(const ScreenRegion& region, int colour, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A log line for the output that is no terminal alone, written as
// screen_log writes it there; a drawn screen does not show it, for lines
// too ordinary for its few rows.
int screen_log_unshown(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Outside text for a "%s" of screen_log, whose formatting would end it at a
// NUL: every NUL is written as the escape "\0". Other control bytes stay;
// the screen shows each as its glyph and the plain line leaves it out.
std::string nul_escaped(std::string_view text);
// Gives the console back its own mode, cleared to light grey on black.
int screen_close();

// The screen's recursive lock, one of the screen's own operations: whoever
// reads the cells whole while other threads draw (the tests, that read a
// line at a time) holds it around the reading.
void screen_lock();
void screen_unlock();

// Fills the rectangle with `cell`; a bottom row or right column past the
// screen means its last one. Takes no lock: callers hold it.
int screen_fill_area(std::uint16_t top, std::uint16_t left, std::uint16_t bottom,
                     std::uint16_t right, Cell cell);

// The screen's cells as they are now, for checks; read under the lock while
// other threads draw.
const CellScreen& screen_cells();

// Where the next screen_open shows the screen: standard output unless set;
// -1 draws nothing and writes nothing; a descriptor that is no terminal
// gets the log lines of screen_log as plain lines instead of the screen.
void screen_set_output(int fd);

}  // namespace vandrel
