// One way out of the program for every thread.
#pragma once

namespace vandrel {

// Ends the program with exit(status), so that the exit handlers run in the
// reverse order of their registration. exit() may run only once: a second
// thread that tries to end the program meanwhile blocks until the first
// one's exit has finished the process.
[[noreturn]] void exit_once(int status);

}  // namespace vandrel
