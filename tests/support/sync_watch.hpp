// What of a file has surely been committed to disk: every fdatasync the
// test program makes goes through the one this brings in, which notes the
// file's size as the commit began. A test program that calls
// committed_size links it; no other one is touched.
#pragma once

#include <string>

namespace vandrel::test {

// The size `path` had when the last of its fdatasync calls that has
// returned began (every byte before it is on the disk); -1 when none has.
long long committed_size(const std::string& path);

}  // namespace vandrel::test
