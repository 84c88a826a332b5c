/*
 * Walks a PATH value entry by entry and returns the first candidate that passes every test. Files
 * are compared by device and inode rather than by name, so a link to the bridge that is called
 * bogofilter is passed over as well.
 */
#include "classifier/real_bogofilter.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

std::optional<std::string> find_real_bogofilter(std::string_view search_path,
                                                const std::string& self)
{
    struct stat own {};
    bool know_self = ::stat(self.c_str(), &own) == 0;

    while (true) {
        std::size_t colon = search_path.find(':');
        // Without a colon the whole rest is the entry: "/usr/bin:/bin" gives "/usr/bin" and then
        // "/bin".
        std::string_view folder = search_path.substr(0, colon);
        if (!folder.empty() && folder.front() == '/') {
            std::string candidate(folder);
            if (candidate.back() != '/')
                candidate += '/';
            candidate += "bogofilter";
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                && ::access(candidate.c_str(), X_OK) == 0
                && !(know_self && st.st_dev == own.st_dev && st.st_ino == own.st_ino))
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

}  // namespace vandrel
