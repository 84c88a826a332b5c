#include "review/review_options.hpp"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

std::string without_trailing_slashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string absolute(const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return without_trailing_slashes(path);
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return {};
    return without_trailing_slashes(std::string(cwd) + "/" + path);
}

const char* absolute_variable(const char* name)
{
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? value : nullptr;
}

std::string user_data_folder()
{
    if (const char* data = absolute_variable("XDG_DATA_HOME"))
        return without_trailing_slashes(data);
    std::string home;
    if (const char* value = absolute_variable("HOME"))
        home = value;
    else if (const passwd* entry = getpwuid(getuid());
             entry && entry->pw_dir && entry->pw_dir[0] == '/')
        home = entry->pw_dir;
    else
        return {};
    home = without_trailing_slashes(home);
    return (home == "/" ? "" : home) + "/.local/share";
}

}  // namespace

std::optional<ReviewOptions> parse_review_options(const std::vector<std::string_view>& args,
                                                  std::string* why)
{
    ReviewOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::optional<std::string_view> value;
        std::string_view name = arg;
        if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
            name = arg.substr(0, arg.find('='));
            value = arg.substr(arg.find('=') + 1);
        }
        auto take_value = [&]() -> std::optional<std::string_view> {
            if (value)
                return value;
            if (i + 1 < args.size())
                return args[++i];
            *why = std::string(name) + " needs a value";
            return std::nullopt;
        };
        if (name == "--home") {
            auto home = take_value();
            if (!home)
                return std::nullopt;
            if (home->empty()) {
                *why = "--home needs a folder";
                return std::nullopt;
            }
            options.home = std::string(*home);
        } else if (name == "--port") {
            auto port = take_value();
            if (!port)
                return std::nullopt;
            int number = 0;
            auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
            if (error != std::errc() || end != port->data() + port->size() || number < 1
                || number > 65535) {
                *why = "--port needs a port number from 1 to 65535";
                return std::nullopt;
            }
            options.port = number;
        } else if (value) {
            *why = "unknown option " + std::string(name);
            return std::nullopt;
        } else if (arg == "--no-url") {
            options.show_url = false;
        } else if (arg == "--url") {
            options.url_only = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else {
            *why = arg.starts_with("-") ? "unknown option " + std::string(arg)
                                        : "unexpected argument " + std::string(arg);
            return std::nullopt;
        }
    }
    if (options.url_only && !options.show_url) {
        *why = "--url and --no-url contradict each other";
        return std::nullopt;
    }
    return options;
}

bool is_vandrel_home(const std::string& folder)
{
    struct stat info {};
    return !folder.empty() && stat((folder + "/Bogofilter/bogofilter.cf").c_str(), &info) == 0
        && S_ISREG(info.st_mode);
}

std::string choose_review_home(const std::optional<std::string>& given,
                               const std::string& own_folder)
{
    if (given)
        return absolute(*given);
    if (const char* chosen = std::getenv("VANDREL_HOME"); chosen && *chosen)
        return absolute(chosen);
    if (is_vandrel_home(own_folder))
        return own_folder;
    std::string data = user_data_folder();
    return data.empty() ? std::string() : data + "/vandrel";
}

}  // namespace vandrel
