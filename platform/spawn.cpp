/*
 * Builds one posix_spawn call out of SpawnOptions: file actions set up descriptors and directory,
 * attributes set up signals and session. The child carries out the actions in the order they were
 * added, so the fds pairs come first and null_stdio then fills the standard numbers that no pair
 * names.
 */
#include "platform/spawn.hpp"

#include "platform/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace vandrel {

namespace {

bool names_child_fd(const SpawnOptions& options, int child_fd)
{
    for (const auto& [ours, theirs] : options.fds) {
        if (theirs == child_fd)
            return true;
    }
    return false;
}

// The null-ended vector of C strings that exec wants.
std::vector<char*> pointers_to(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    // The pointers borrow the strings' storage, so `texts` must stay alive and unchanged until
    // posix_spawn has returned.
    for (const auto& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

pid_t spawn_program(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options, int* error)
{
    // A source below 3 could be overwritten by an earlier dup2 in the child;
    // move such sources out of the way first (the copies are close-on-exec).
    std::vector<UniqueFd> moved;
    std::vector<std::pair<int, int>> fds = options.fds;
    for (auto& [ours, theirs] : fds) {
        if (ours <= 2 && ours != theirs) {
            int copy = fcntl(ours, F_DUPFD_CLOEXEC, 10);
            if (copy < 0) {
                if (error)
                    *error = errno;
                return -1;
            }
            // Keeps the copy open until posix_spawn has run, then closes it on our side at every
            // return.
            moved.emplace_back(copy);
            ours = copy;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    for (const auto& [ours, theirs] : fds) {
        if (ours == theirs) {
            // dup2 onto itself would leave close-on-exec set; go through a
            // spare number instead.
            posix_spawn_file_actions_adddup2(&actions, ours, 100 + theirs);
            // For 5 the path is 5 to 105 and back to 5; dup2 gives the new descriptor no
            // close-on-exec flag, so it survives the exec.
            posix_spawn_file_actions_adddup2(&actions, 100 + theirs, theirs);
            posix_spawn_file_actions_addclose(&actions, 100 + theirs);
        } else {
            posix_spawn_file_actions_adddup2(&actions, ours, theirs);
        }
    }
    if (options.null_stdio) {
        for (int fd = 0; fd <= 2; ++fd) {
            if (!names_child_fd(options, fd))
                posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                 fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }

    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    // A blocked mask and an ignored signal both pass through exec. Without these flags, a child
    // started after signals_block_exit and signals_ignore_pipe would keep SIGTERM blocked and
    // SIGPIPE ignored.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signo : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
        sigaddset(&defaults, signo);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<char*> args = pointers_to(argv);
    std::vector<char*> env;
    if (options.environment)
        env = pointers_to(*options.environment);

    pid_t pid = -1;
    // No PATH search happens here. The error number comes back as the result, so rc is reported
    // and not errno.
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(),
                         options.environment ? env.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (error)
            *error = rc;
        return -1;
    }
    return pid;
}

}  // namespace vandrel
