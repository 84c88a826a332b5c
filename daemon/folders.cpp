/*
 * Works out, from the program's own name and the working directory, every path the daemon uses,
 * and stores them in one global struct. The name is made absolute and cleaned up as text, its
 * folder becomes the home, and each other path is the home plus a fixed ending. No step asks the
 * file system, so a path made here need not exist. Each result passes a length check before it is
 * copied into its fixed buffer.
 */
#include "daemon/folders.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vandrel {

DaemonFolders daemon_folders;
// Keeps exit() from running a destructor here: a std::string member, say, would stop the build.
static_assert(std::is_trivially_destructible_v<DaemonFolders>);

namespace {

// Copies `a` + `b` into `out`; false when the result would not fit.
bool join(char (&out)[path_buffer], std::string_view a, std::string_view b)
{
    // The equal case is refused too, since the terminator needs a byte: the longest text that fits
    // is path_buffer - 1.
    if (a.size() + b.size() >= path_buffer)
        return false;
    std::memcpy(out, a.data(), a.size());
    std::memcpy(out + a.size(), b.data(), b.size());
    out[a.size() + b.size()] = '\0';
    return true;
}

// "/a/./b/../c" -> "/a/c", by name only: the folder the user named is the
// home, whatever links lie on the way.
std::string normalise(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // With start equal to the size, one last empty part is found and skipped; start then passes
    // the size and the loop ends.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view part = path.substr(start, slash - start);
        if (part == "..") {
            // At the root ".." has nothing to remove and is dropped: "/../x" gives "/x".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string result;
    for (auto part : parts) {
        result.push_back('/');
        result.append(part);
    }
    return result.empty() ? "/" : result;
}

}  // namespace

bool folders_from_program(const char* argv0, const char* cwd, DaemonFolders* out)
{
    if (!argv0 || !*argv0 || !cwd || cwd[0] != '/')
        return false;
    std::string_view name(argv0);
    if (name.size() >= path_buffer || std::strlen(cwd) >= path_buffer)
        return false;
    std::string full = name.front() == '/' ? normalise(name)
                                           : normalise(std::string(cwd) + "/" + std::string(name));
    if (full == "/")
        return false;  // argv[0] named a folder, not a program
    std::string_view path(full);
    // The slash stays, so names are appended directly: "/opt/k/kessad" gives "/opt/k/". A full
    // path starts with '/', so rfind finds one.
    std::string_view home = path.substr(0, path.rfind('/') + 1);

    std::string messages = std::string(home) + "Messages";
    std::string wordlist = std::string(home) + "Bogofilter";
    return join(out->daemon_path, path, "") && join(out->home_dir, home, "")
        && join(out->log_path, home, "kessad.log") && join(out->messages_dir, messages, "")
        && join(out->spam_dir, messages, "/SPAM") && join(out->nonspam_dir, messages, "/NONSPAM")
        && join(out->unsure_dir, messages, "/UNSURE") && join(out->wordlist_dir, wordlist, "")
        && join(out->program_path, home, "bogofilter")
        && join(out->config_path, wordlist, "/bogofilter.cf");
}

}  // namespace vandrel
