// The daemon's timing knobs in the environment (KESSAD_STALL_MS and the
// like): tests shorten or lengthen its waits with them. They never change
// what is run or where anything is written.
#pragma once

namespace vandrel {

// The milliseconds `name` sets, from 1 to `most`; `otherwise` when it is
// not set or is no such number.
int timing_knob_ms(const char* name, int otherwise, long most);

}  // namespace vandrel
