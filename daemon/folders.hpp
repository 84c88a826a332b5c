// The daemon's home folder and everything it keeps there.
#pragma once

#include "common/limits.hpp"

namespace vandrel {

// Every path in its own fixed buffer, filled once at start-up and then only
// read. Plain arrays: threads still read them while exit() runs.
struct DaemonFolders {
    char daemon_path[path_buffer];  // argv[0] as a full path
    char home_dir[path_buffer];     // folder of daemon_path, ending in '/'
    char log_path[path_buffer];     // home_dir + "kessad.log"
    char messages_dir[path_buffer];
    char spam_dir[path_buffer];
    char nonspam_dir[path_buffer];
    char unsure_dir[path_buffer];
    char wordlist_dir[path_buffer];  // home_dir + "Bogofilter"
    char program_path[path_buffer];  // home_dir + "bogofilter"
    char config_path[path_buffer];   // wordlist_dir + "/bogofilter.cf"
};

// The daemon's folders, set by start-up.
extern DaemonFolders daemon_folders;

// Makes argv0 a full path against `cwd` (a name without '/' lies in cwd;
// "." and ".." are resolved by name) and derives every folder from it.
// Returns false, leaving *out unspecified, when a path would not fit its
// buffer or cwd is not absolute.
bool folders_from_program(const char* argv0, const char* cwd, DaemonFolders* out);

}  // namespace vandrel
