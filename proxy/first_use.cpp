#include "proxy/first_use.hpp"

#include "proxy/daemon_home.hpp"
#include "proxy/screen.hpp"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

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
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return;
    DaemonHome home;
    int error = 0;
    if (!choose_daemon_home(std::string(self, static_cast<std::size_t>(length)), &home, &error))
        return;
    if (!has_word_lists(home.folder))
        screen_log(log_region, 5,
                   "(!) Not trained yet: run vandrel-train spam FOLDER and vandrel-train ham FOLDER");
}

}  // namespace vandrel
