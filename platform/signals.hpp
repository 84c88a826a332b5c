// The programs' signal handling: no work in a signal handler, one thread that
// waits for the ending signals and leaves through exit_once.
#pragma once

namespace vandrel {

// Exit status for each ending signal: SIGINT 1, SIGQUIT (our break key) 2,
// SIGTERM 3; 0 for any other signal.
int exit_status_for_signal(int signo);

// Ignores SIGPIPE, so that a write to a pipe or socket whose reader has gone
// only fails with EPIPE. Safe to call at any time.
void signals_ignore_pipe();

// Blocks SIGINT, SIGQUIT and SIGTERM in the calling thread; threads started
// afterwards inherit the mask. Call before starting any other thread.
void signals_block_exit();

// Starts a detached thread that waits for SIGINT, SIGQUIT or SIGTERM and
// ends the program with exit_once and that signal's status. Call after
// signals_block_exit. Returns 0 or the error number.
int signals_start_exit_waiter();

}  // namespace vandrel
