// Pausing the calling thread.
#pragma once

namespace vandrel {

// Sleeps `ms` milliseconds, going on after interruptions; nothing for 0 or
// less.
void sleep_ms(long ms);

}  // namespace vandrel
