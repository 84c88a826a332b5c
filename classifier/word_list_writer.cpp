/*
 * Runs bogofilter once over a batch of files and waits for it, turning the outcome into one
 * number.
 */
#include "classifier/word_list_writer.hpp"

#include "platform/child_wait.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/wait.h>

namespace vandrel {

int register_files(const WordListWriter& writer, std::string_view option, const std::string& folder,
                   const std::vector<std::string>& names)
{
    std::vector<std::string> argv{writer.bogofilter,   "-C", "-c",
                                  writer.config,       "-d", writer.wordlists,
                                  std::string(option), "-B"};
    argv.insert(argv.end(), names.begin(), names.end());
    // Input and output go to /dev/null while stderr stays the caller's, so bogofilter's own
    // complaints are still seen.
    UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    SpawnOptions options;
    if (null)
        options.fds = {{null.get(), 0}, {null.get(), 1}, {2, 2}};
    // The names are plain, so they are found only from this folder; the paths in `writer` should
    // be absolute for the same reason.
    options.cwd = folder;
    int error = 0;
    const pid_t pid = spawn_program(writer.bogofilter, argv, options, &error);
    if (pid < 0)
        return -1;
    int status = 0;
    if (wait_for_child(pid, -1, &status) != ChildWait::ended || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace vandrel
