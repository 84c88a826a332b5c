#include "proxy/relay_limits.hpp"

#include "common/limits.hpp"
#include "proxy/session.hpp"

#include <algorithm>
#include <cstdlib>
#include <sys/resource.h>

namespace vandrel {

namespace {

// A positive number from the environment, or `otherwise`.
long long setting(const char* name, long long otherwise)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return otherwise;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    return *end == '\0' && value > 0 ? value : otherwise;
}

// A time in whole seconds from the environment, at most a day, in ms.
long seconds_setting(const char* name, std::chrono::seconds otherwise)
{
    return static_cast<long>(std::min(setting(name, otherwise.count()), 86400LL)) * 1000;
}

RelayLimits read_limits()
{
    rlimit files{};
    long long descriptors = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
        ? static_cast<long long>(files.rlim_cur)
        : 1024;
    // Room is kept for the listener, the daemon's channel, the terminal
    // and the files of classifying.
    long long room = std::max(1LL, (descriptors - 32) / 3);
    RelayLimits limits{};
    limits.held_bytes = static_cast<std::size_t>(
        setting("VANDREL_MAX_HELD", static_cast<long long>(default_held_limit)));
    limits.idle_ms =
        static_cast<long>(std::min(setting("VANDREL_IDLE_SECONDS", 600), 86400LL)) * 1000;
    limits.max_clients = static_cast<int>(std::min(setting("VANDREL_MAX_CLIENTS", room), room));
    limits.reply_ms = static_cast<long>(std::min(
        setting("VANDREL_REPLY_MS", static_cast<long long>(reply_time.count())), 86400000LL));
    limits.greeting_ms = seconds_setting("VANDREL_GREETING_SECONDS", server_greeting_time);
    limits.line_ms = seconds_setting("VANDREL_LINE_SECONDS", command_line_time);
    return limits;
}

}  // namespace

const RelayLimits& relay_limits()
{
    static const RelayLimits limits = read_limits();
    return limits;
}

}  // namespace vandrel
