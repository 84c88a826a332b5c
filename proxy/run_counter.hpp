// The run counter: every start of the proxy takes the next run number from
// the user's profile entry "Vandrel"/"ProxyData" (4 bytes: the next run's
// number and then 1, both 16-bit, least significant byte first).
#pragma once

#include <cstdint>

namespace vandrel {

// Returns this run's number and stores the next one (modulo 65536), so that
// two proxies started at once get different numbers. A missing entry, or one
// that is unreadable or not 4 bytes long, counts as holding 65537, so the
// first run gets 1.
std::uint16_t take_run_number();

}  // namespace vandrel
