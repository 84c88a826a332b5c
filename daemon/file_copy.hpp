// Filing a copy of a message file in a category folder.
#pragma once

namespace vandrel {

// Copies the regular file `source` into `folder` under the last component of
// its path, made 0600. A name that is taken is never replaced: the copy
// gets the next free one, "-1", "-2", ... put before the extension
// (00100001-1.msg), and the log says so. The copy is written under a
// temporary name and only then given its name, so no reader sees half of
// it. Returns false, leaving the folder as it was and logging which file
// and which error, on any failure.
bool file_into_folder(const char* source, const char* folder);

}  // namespace vandrel
