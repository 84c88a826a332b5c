#include "proxy/screen.hpp"

#include "common/limits.hpp"
#include "platform/mutex_guard.hpp"
#include "platform/write_all.hpp"
#include "proxy/plain_log_line.hpp"
#include "proxy/terminal_presenter.hpp"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <span>
#include <type_traits>
#include <unistd.h>

namespace vandrel {

namespace {

// All of the screen's state is plain data that is never destroyed: the
// process may end on one thread (through the exit handlers) while others
// still write log lines, and those must find the lock and the cells intact.
pthread_mutex_t screen_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
bool exit_handler_registered = false;
CellScreen grid;
static_assert(std::is_trivially_destructible_v<CellScreen>);
ScreenMode startup_mode;
ScreenMode current_mode;
std::uint8_t screen_attribute = 0;
Cell blank_cell = 0;
int output_fd = STDOUT_FILENO;
// Where log lines go as plain text when the output is no terminal; -1
// while the screen is drawn (or not opened, or told to draw nowhere).
int plain_fd = -1;

// The console's size when nothing better is known.
constexpr ScreenMode console_default_mode{25, 80};

void present()
{
    presenter_show(grid);
}

// Runs last among the exit handlers. The lock stays usable, since threads
// may still draw while the process ends; what goes is the terminal, should
// the screen never have been closed.
void screen_mutex_close()
{
    MutexGuard hold(screen_mutex);
    presenter_stop();
}

void screen_redraw()
{
    MutexGuard hold(screen_mutex);
    presenter_resized();
    present();
}

std::uint8_t text_attribute(int colour)
{
    return static_cast<std::uint8_t>((colour & 0x0F) | (screen_attribute & 0xF0));
}

// Formats into at most max_screen_text characters; returns the length.
__attribute__((format(printf, 2, 0))) std::size_t format_text(char (&text)[max_screen_text + 1],
                                                              const char* format, va_list arguments)
{
    const int wanted = format ? std::vsnprintf(text, sizeof text, format, arguments) : 0;
    const std::size_t length =
        wanted < 0 ? 0 : std::min(static_cast<std::size_t>(wanted), max_screen_text);
    text[length] = '\0';
    return length;
}

// One cell of each byte, control characters included; returns the count.
std::size_t make_cells(Cell (&cells)[max_screen_text], std::uint8_t attribute, const char* text,
                       std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        cells[i] = make_cell(static_cast<std::uint8_t>(text[i]), attribute);
    return length;
}

__attribute__((format(printf, 3, 0))) std::size_t format_cells(Cell (&cells)[max_screen_text],
                                                               std::uint8_t attribute,
                                                               const char* format,
                                                               va_list arguments)
{
    char text[max_screen_text + 1];
    const std::size_t length = format_text(text, format, arguments);
    return make_cells(cells, attribute, text, length);
}

std::uint16_t coordinate(int value)
{
    // A negative place becomes one past any screen and is refused there.
    return static_cast<std::uint16_t>(value < 0 ? 0xFFFF : std::min(value, 0xFFFF));
}

}  // namespace

void screen_lock()
{
    pthread_mutex_lock(&screen_mutex);
}

void screen_unlock()
{
    pthread_mutex_unlock(&screen_mutex);
}

int screen_fill_area(std::uint16_t top, std::uint16_t left, std::uint16_t bottom,
                     std::uint16_t right, Cell cell)
{
    assert(mutex_held(screen_mutex));
    const int lines = bottom - top + 1;
    return cell_scroll_up(grid, top, left, bottom, right,
                          static_cast<std::uint16_t>(std::clamp(lines, 0, 0xFFFF)), cell);
}

int screen_open(int rows, int columns)
{
    MutexGuard hold(screen_mutex);
    // Registered before any handler of the program's own, so that it runs
    // after them all.
    if (!exit_handler_registered) {
        exit_handler_registered = true;
        std::atexit(screen_mutex_close);
    }
    if (!presenter_start(output_fd, screen_redraw, &startup_mode)) {
        startup_mode = console_default_mode;
        // No terminal to draw on: the log lines go out as plain text. A
        // descriptor that is not open now stays unused, so that a socket
        // which later takes its number never receives them.
        if (output_fd >= 0 && fcntl(output_fd, F_GETFD) >= 0)
            plain_fd = output_fd;
    }
    // A screen never opened has the console's size, kept should the new
    // size be refused.
    if (grid.rows == 0)
        (void)cell_set_mode(grid, startup_mode);
    const ScreenMode wanted{coordinate(rows), coordinate(columns)};
    (void)cell_set_mode(grid, wanted);
    presenter_request_size(wanted);
    const int rc = cell_get_mode(grid, current_mode);
    present();
    return rc;
}

int screen_paint(int background, int foreground)
{
    MutexGuard hold(screen_mutex);
    screen_attribute = static_cast<std::uint8_t>((background << 4) | (foreground & 0x0F));
    blank_cell = make_cell(' ', screen_attribute);
    const int rc = screen_fill_area(0, 0, current_mode.rows, current_mode.columns, blank_cell);
    present();
    return rc;
}

int screen_frame(const char* title)
{
    int rc;
    {
        MutexGuard hold(screen_mutex);
        const std::uint16_t rows = current_mode.rows;
        const std::uint16_t columns = current_mode.columns;
        const auto inner = static_cast<std::uint16_t>(columns >= 2 ? columns - 2 : 0);
        (void)cell_write_n_cell(grid, make_cell(223, screen_attribute), inner, 0, 1);
        for (std::uint16_t row = 0; row < rows; ++row) {
            (void)cell_write_n_cell(grid, make_cell(219, screen_attribute), 1, row, 0);
            (void)cell_write_n_cell(grid, make_cell(219, screen_attribute), 1, row,
                                    static_cast<std::uint16_t>(columns - 1));
        }
        rc = cell_write_n_cell(grid, make_cell(220, screen_attribute), inner,
                               static_cast<std::uint16_t>(rows - 1), 1);
        present();
    }
    // The lock is given back first: screen_put takes it itself.
    (void)screen_put(0, 2, colour::blue, "%s", title ? title : "");
    return rc;
}

int screen_put(int row, int column, int colour, const char* format, ...)
{
    MutexGuard hold(screen_mutex);
    Cell cells[max_screen_text];
    va_list arguments;
    va_start(arguments, format);
    const std::size_t length = format_cells(cells, text_attribute(colour), format, arguments);
    va_end(arguments);
    const int rc = cell_write_cell_str(grid, std::span<const Cell>(cells, length), coordinate(row),
                                       coordinate(column));
    present();
    return rc;
}

int screen_log(const ScreenRegion& region, int colour, const char* format, ...)
{
    MutexGuard hold(screen_mutex);
    const std::uint8_t attribute = text_attribute(colour);
    (void)cell_scroll_up(grid, region.top, region.left, region.bottom, region.right, 1,
                         make_cell(' ', attribute));
    char text[max_screen_text + 1];
    va_list arguments;
    va_start(arguments, format);
    const std::size_t length = format_text(text, format, arguments);
    va_end(arguments);
    Cell cells[max_screen_text];
    make_cells(cells, attribute, text, length);
    const int rc =
        cell_write_cell_str(grid, std::span<const Cell>(cells, length), region.bottom, region.left);
    present();
    if (plain_fd >= 0)
        (void)write_all(plain_fd,
                        plain_log_line(std::string_view(text, length), std::time(nullptr)));
    return rc;
}

int screen_log_unshown(const char* format, ...)
{
    MutexGuard hold(screen_mutex);
    if (plain_fd < 0)
        return 0;
    char text[max_screen_text + 1];
    va_list arguments;
    va_start(arguments, format);
    const std::size_t length = format_text(text, format, arguments);
    va_end(arguments);
    (void)write_all(plain_fd, plain_log_line(std::string_view(text, length), std::time(nullptr)));
    return 0;
}

std::string nul_escaped(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    return shown;
}

int screen_close()
{
    MutexGuard hold(screen_mutex);
    (void)cell_set_mode(grid, startup_mode);
    const int rc = screen_fill_area(0, 0, startup_mode.rows, startup_mode.columns, cleared_cell);
    present();
    presenter_stop();
    return rc;
}

const CellScreen& screen_cells()
{
    return grid;
}

void screen_set_output(int fd)
{
    MutexGuard hold(screen_mutex);
    output_fd = fd;
    plain_fd = -1;
}

}  // namespace vandrel
