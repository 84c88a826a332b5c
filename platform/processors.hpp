// How many processors this process may run on.
#pragma once

namespace vandrel {

// The processors this process may be scheduled on (its affinity, which a
// container or taskset may narrow), at least 1.
int usable_processors();

}  // namespace vandrel
