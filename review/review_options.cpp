/*
 * Walks the arguments once, filling a ReviewOptions that starts with its defaults, and stops at
 * the first wrong one with the reason in *why. An argument like --name=value is split before the
 * options are compared, so both spellings share one branch. A repeated option keeps its last
 * value, and --help does not end the walk: a later mistake still fails the command line.
 */
#include "review/review_options.hpp"

#include <charconv>

namespace vandrel {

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
        // Prefers the part after '='; otherwise it takes the next argument and moves i past it, so
        // that the loop does not read it again as an option. An empty value, as in "--home=",
        // counts as given.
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
            // The whole text must be the number: "80a" converts to 80 but leaves `end` short of
            // the end.
            if (error != std::errc() || end != port->data() + port->size() || number < 1
                || number > 65535) {
                *why = "--port needs a port number from 1 to 65535";
                return std::nullopt;
            }
            options.port = number;
        } else if (value) {
            *why = "unknown option " + std::string(name);
            // Also reached by a flag given a value, such as "--url=1", which is refused rather
            // than having its value dropped.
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
    // Tested after the loop, so the order of the two flags does not matter.
    if (options.url_only && !options.show_url) {
        *why = "--url and --no-url contradict each other";
        return std::nullopt;
    }
    return options;
}

}  // namespace vandrel
