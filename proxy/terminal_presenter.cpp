/*
 * Keeps a terminal in step with a cell screen by remembering the last frame drawn and rendering
 * the next one against it. presenter_start fills the module state, presenter_resized voids the
 * remembered frame, and presenter_stop undoes the takeover. The state has no lock of its own.
 */
#include "proxy/terminal_presenter.hpp"

#include "platform/terminal.hpp"
#include "proxy/frame_render.hpp"

#include <algorithm>
#include <string>

namespace vandrel {

namespace {

// Module state lives until the process ends: the exit handlers draw the
// last frame while other threads may still call in.
int output_fd = -1;
bool active = false;
bool redraw_all = true;
ScreenMode view{};
int original_rows = 0;  // the terminal's size before we asked for another
int original_columns = 0;
bool size_requested = false;
CellScreen shown;  // what the terminal shows now

// When the size cannot be read, the view stays as it was: 25 by 80 during a start, the last known
// size later.
void read_view()
{
    int rows = 0;
    int columns = 0;
    if (terminal_size(output_fd, &rows, &columns)) {
        view.rows = static_cast<std::uint16_t>(std::min(rows, cell_screen_max_rows));
        view.columns = static_cast<std::uint16_t>(std::min(columns, cell_screen_max_columns));
    }
}

}  // namespace

bool presenter_start(int fd, void (*on_resize)(), ScreenMode* size)
{
    if (!terminal_is_tty(fd))
        return false;
    // A second start while active keeps the first descriptor and callback and only reports the
    // size.
    if (!active) {
        output_fd = fd;
        view = ScreenMode{25, 80};
        read_view();
        size_requested = false;
        // Read before any other size is requested, since presenter_stop restores it; 0 marks it
        // unknown, and nothing is then restored.
        if (!terminal_size(fd, &original_rows, &original_columns))
            original_rows = original_columns = 0;
        terminal_enter(fd);
        terminal_hold_stderr(fd);
        active = true;
        redraw_all = true;
        (void)terminal_watch_resize(on_resize);
    }
    *size = view;
    return true;
}

bool presenter_active()
{
    return active;
}

void presenter_request_size(ScreenMode mode)
{
    if (!active)
        return;
    terminal_request_size(output_fd, mode.rows, mode.columns);
    size_requested = true;
}

void presenter_show(const CellScreen& screen)
{
    if (!active)
        return;
    const std::string frame = render_frame(redraw_all ? nullptr : &shown, screen, view);
    (void)terminal_write(output_fd, frame);
    // Must follow the rendering, which still compares with the old frame. The cells lie packed
    // from the front, so a screen of 25 by 80 copies 2000.
    shown.rows = screen.rows;
    shown.columns = screen.columns;
    std::copy_n(screen.cells, static_cast<std::size_t>(screen.rows) * screen.columns, shown.cells);
    redraw_all = false;
}

void presenter_resized()
{
    if (!active)
        return;
    read_view();
    redraw_all = true;
}

void presenter_stop()
{
    if (!active)
        return;
    if (size_requested && original_rows > 0)
        terminal_request_size(output_fd, original_rows, original_columns);
    terminal_leave(output_fd);
    // Released only after the normal screen is back, so that the held text stays visible there.
    terminal_release_stderr();
    active = false;
}

}  // namespace vandrel
