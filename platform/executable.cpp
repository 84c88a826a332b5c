/*
 * Tests by stat and access whether a path is a regular file we may run, and walks a PATH value
 * entry by entry until such a file turns up that is not the excluded one.
 */
#include "platform/executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

bool is_program_file(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
        && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view search_path,
                                        const std::string& except)
{
    struct stat skipped {};
    // An `except` that cannot be examined excludes nothing; the search then goes on as if it were
    // empty.
    const bool skipping = !except.empty() && ::stat(except.c_str(), &skipped) == 0;
    for (;;) {
        std::size_t colon = search_path.find(':');
        std::string_view folder = search_path.substr(0, colon);
        if (!folder.empty() && folder.front() == '/') {
            std::string candidate(folder);
            if (candidate.back() != '/')
                candidate += '/';
            candidate += name;
            struct stat found {};
            // Device and inode are compared, not the paths, so a link to the excluded file is
            // passed over too.
            if (is_program_file(candidate) && ::stat(candidate.c_str(), &found) == 0
                && !(skipping && found.st_dev == skipped.st_dev && found.st_ino == skipped.st_ino))
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

}  // namespace vandrel
