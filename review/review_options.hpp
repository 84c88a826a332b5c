// vandrel-review's command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

// The port the review page listens on unless --port says another.
inline constexpr int default_review_port = 8180;

inline constexpr std::string_view review_usage =
    "usage: vandrel-review [--home HOME] [--port PORT] [--no-url]\n"
    "       vandrel-review [--home HOME] [--port PORT] --url\n"
    "       vandrel-review --help | --version\n";

struct ReviewOptions {
    std::optional<std::string> home;  // --home
    int port = default_review_port;   // --port, 1 to 65535
    bool show_url = true;             // false with --no-url: the address is not printed
    bool url_only = false;            // --url: print the address and end
    bool help = false;
    bool version = false;
};

// Reads the arguments after the program's name: --home HOME, --port PORT
// (each also as --name=value), --no-url, --url, --help (-h), --version.
// nullopt with the reason in *why for a wrong command line.
std::optional<ReviewOptions> parse_review_options(const std::vector<std::string_view>& args,
                                                  std::string* why);

}  // namespace vandrel
