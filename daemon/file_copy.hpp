// Filing a copy of a message file in a category folder.
#pragma once

namespace vandrel {

// Copies the regular file `source` into `folder` under the last component of
// its path, made 0600, replacing a file of that name at once (the copy is
// written under a temporary name and renamed, so no reader sees half of
// it). Returns false, leaving the folder as it was, on any failure.
bool file_into_folder(const char* source, const char* folder);

}  // namespace vandrel
