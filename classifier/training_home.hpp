// The home folder the training command works on, and the programs and
// files it uses there.
#pragma once

#include <optional>
#include <string>

namespace vandrel {

struct TrainingHome {
    std::string folder;      // absolute
    std::string wordlists;   // folder + "/Bogofilter"
    std::string config;      // wordlists + "/bogofilter.cf"
    std::string bogofilter;  // the real bogofilter
};

// The home: the folder `given` names (--home); else $VANDREL_HOME; else the
// folder this command lies in (`own_folder`), when that is a home; else
// ${XDG_DATA_HOME:-~/.local/share}/vandrel, the home an installed ruvane
// uses. The last two are made on first use (make_home); the per-user one
// is made 0700 when it is open to others.
std::string choose_home(const std::optional<std::string>& given, const std::string& own_folder);

// True for a folder that holds Bogofilter/bogofilter.cf.
bool is_home(const std::string& folder);

// Makes a home on first use as ruvane does: the folder (0700, with
// missing parents), Bogofilter/ and a copy of the shipped bogofilter.cf
// found from `own_folder`. Nothing is made when no shipped configuration
// is found.
void make_home(const std::string& home, const std::string& own_folder);

// The real bogofilter on PATH: absolute folders only, never the bridge the
// home holds under the same name.
std::optional<std::string> real_bogofilter(const std::string& home);

// The folder of the running program, its links resolved.
std::string own_folder();

// `path` made absolute against the current folder, with ".", ".." and
// repeated slashes resolved by name, as a shell user reads it.
std::string absolute_path(const std::string& path);

}  // namespace vandrel
