// Starting a program without waiting for it.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace vandrel {

struct SpawnOptions {
    // Pairs of (our descriptor, the child's descriptor number): each of ours
    // appears in the child under its number. Everything else we hold stays
    // ours, provided it is close-on-exec.
    std::vector<std::pair<int, int>> fds;
    // Standard input, output and error that `fds` does not name go to
    // /dev/null instead of being shared with us.
    bool null_stdio = false;
    // The child leads a session of its own, away from our terminal, so that
    // a Ctrl+C typed at us never reaches it.
    bool new_session = false;
    // The child's current directory; empty keeps ours.
    std::string cwd;
    // The child's environment as "NAME=value" entries; unset gives it ours.
    std::optional<std::vector<std::string>> environment;
};

// Starts `path` with the argument vector `argv` (argv[0] included) and our
// environment unless `options` gives another. With `cwd` set, a relative
// `path` is taken against it. The child starts with no signal blocked and
// the ending signals and SIGPIPE at their defaults. Returns the child's
// pid, or -1 with the error number in *error.
pid_t spawn_program(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options, int* error);

}  // namespace vandrel
