// Copying what is left of one file into another.
#pragma once

namespace vandrel {

// Copies `from`, from where its offset stands to its end, to `to` at its
// offset. The system copies within itself where it can (no pass through our
// memory, few calls): within a file system with copy_file_range, between
// two with sendfile (start there when the two are known to lie apart:
// `across_file_systems`); where neither serves these two files, the rest
// goes through a small buffer. When the bytes left in `from` are known
// (`left`, at least 0), the copy ends after them, sparing the call that
// would find the end. Returns false (errno kept) when a read or write
// fails.
bool copy_all(int from, int to, bool across_file_systems = false, long long left = -1);

}  // namespace vandrel
