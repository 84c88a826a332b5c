// The few things the proxy asks of its terminal, and the only place besides
// the frame renderer that knows terminal escape sequences.
#pragma once

#include <string_view>

namespace vandrel {

// True when `fd` is a terminal.
bool terminal_is_tty(int fd);

// Fills rows and columns with the terminal's size; false when `fd` has none.
bool terminal_size(int fd, int* rows, int* columns);

// Switches to the alternate screen, hides the cursor and turns off
// autowrap, so that a cell in the last column never scrolls the terminal;
// typed keys are no longer echoed over the screen and Ctrl+S no longer
// stops output (which would stall every thread that draws).
void terminal_enter(int fd);

// Undoes terminal_enter: colours reset, autowrap, cursor and the terminal's
// own input settings back, the normal screen with its contents restored.
void terminal_leave(int fd);

// The part of terminal_leave that a signal handler may do: the escape
// sequences, the saved input settings and the held standard error written
// out, with async-signal-safe calls only. For a signal that is about to end
// the process by its default action.
void terminal_leave_from_signal();

// When standard error goes to the same terminal as `fd`, keeps what is
// written there in memory instead, so it neither lands on the screen nor
// vanishes with the alternate screen.
void terminal_hold_stderr(int fd);

// Points standard error back at the terminal and writes there what was
// held since terminal_hold_stderr.
void terminal_release_stderr();

// Asks the terminal to resize its window to rows x columns (CSI 8 t); a
// terminal that cannot keeps its size.
void terminal_request_size(int fd, int rows, int columns);

// Writes all of `bytes`, going on after interruptions; false on failure.
bool terminal_write(int fd, std::string_view bytes);

// Calls `on_resize` on a thread of its own each time the terminal's size
// changes (SIGWINCH). The signal handler only wakes that thread. SIGWINCH
// is blocked in the calling thread, and so in the threads it starts later,
// so that their system calls are not interrupted by it. Starts the watch
// once; later calls change nothing. False when it could not start.
bool terminal_watch_resize(void (*on_resize)());

}  // namespace vandrel
