// The daemon's home folder: which folder it is, and making it ready before
// the daemon is started there. The daemon keeps everything (word lists,
// log, filed copies) in the folder it is started from, so this choice is
// where the user's data lives.
#pragma once

#include <string>

namespace vandrel {

struct DaemonHome {
    std::string folder;     // the home, a full path without a trailing '/'
    std::string programs;   // the folder of the kessad and bogofilter to run; empty when none
    std::string config;     // the shipped bogofilter.cf; empty when none was found
    bool per_user = false;  // folder is ${XDG_DATA_HOME:-$HOME/.local/share}/vandrel
};

// The programs of a running proxy whose program file is `self`: an
// installation keeps them in its private helper folder (relative to the
// proxy's folder: `helpers_from_bin`), a portable folder beside the proxy.
// Fills programs and config; both stay empty when neither layout is found.
void find_programs(const std::string& self, const char* helpers_from_bin, const char* data_from_bin,
                   DaemonHome* home);

// Chooses the home: VANDREL_HOME when set (a relative one against the
// current folder); else the proxy's own folder when the programs lie beside
// it (a portable folder); else ${XDG_DATA_HOME:-$HOME/.local/share}/vandrel.
// Returns false with an error number when no home can be named.
bool choose_daemon_home(const std::string& self, DaemonHome* home, int* error);

// Makes the chosen home ready for the daemon: the folder itself (0700, with
// missing parents), links named kessad and bogofilter to the programs, and
// Bogofilter/ with a copy of the shipped bogofilter.cf. What the user put
// there (a program file of their own, a changed bogofilter.cf) is kept; a
// link to other programs is pointed at these. The per-user home is made
// 0700 when it is open to others (made by hand, or by an older
// installation into ~/.local). Makes nothing when there is no daemon to
// start. Returns false with an error number.
bool prepare_daemon_home(const DaemonHome& home, int* error);

}  // namespace vandrel
