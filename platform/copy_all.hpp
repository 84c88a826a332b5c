// Copying what is left of one file into another.
#pragma once

namespace vandrel {

// Copies `from`, from where its offset stands to its end, to `to` at its
// offset. The system copies within itself where it can (no pass through our
// memory, few calls); where it cannot for these two files, the rest goes
// through a small buffer. Returns false (errno kept) when a read or write
// fails.
bool copy_all(int from, int to);

}  // namespace vandrel
