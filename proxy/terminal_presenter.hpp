// Shows the proxy's cell screen on its terminal. Every function here must be
// called with the screen lock held. When the output is not a terminal the
// presenter stays inactive and draws nothing.
#pragma once

#include "proxy/cell_screen.hpp"

namespace vandrel {

// Takes over the terminal on `fd` (alternate screen, cursor hidden, no
// echo; standard error held back when it goes to the same terminal) and
// starts the resize watch, which calls `on_resize` from its own thread.
// Fills *size with the terminal's size and returns true; returns false and
// stays inactive when `fd` is not a terminal.
bool presenter_start(int fd, void (*on_resize)(), ScreenMode* size);

// True between presenter_start's success and presenter_stop.
bool presenter_active();

// Asks the terminal for a window of `mode`'s size.
void presenter_request_size(ScreenMode mode);

// Brings the terminal up to date with `screen`, drawing only what changed
// since the last call unless a resize or a start asks for a full redraw.
void presenter_show(const CellScreen& screen);

// Notes the terminal's new size; the next presenter_show draws everything.
void presenter_resized();

// Gives the terminal its normal screen, cursor, settings and (when another
// was asked for) its size back, then
// what was written to standard error meanwhile; from then on nothing is
// drawn.
void presenter_stop();

}  // namespace vandrel
