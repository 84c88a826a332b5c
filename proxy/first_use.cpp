#include "proxy/first_use.hpp"

#include "proxy/daemon_launch.hpp"
#include "proxy/screen.hpp"

#include <sys/stat.h>

namespace vandrel {

bool has_word_lists(const std::string& home_folder)
{
    // The classifier keeps what it learnt in this file of the home's
    // Bogofilter folder; training makes it.
    struct stat info {};
    std::string path = home_folder + "/Bogofilter/wordlist.db";
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

void hint_if_untrained()
{
    std::string home = daemon_home_folder();
    if (!home.empty() && !has_word_lists(home))
        screen_log(
            log_region, colour::magenta,
            "(!) Not trained yet: run vandrel-train spam FOLDER and vandrel-train ham FOLDER");
}

}  // namespace vandrel
