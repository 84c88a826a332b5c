#include "proxy/relay_limits.hpp"

#include <algorithm>
#include <sys/resource.h>

namespace vandrel {

namespace {

constexpr long long day_seconds = 24 * 60 * 60;

// How many clients the descriptor limit leaves room for: two sockets and a
// file each, besides the listeners, the daemon's channel, the terminal and
// the files of classifying.
long long descriptor_room()
{
    rlimit files{};
    const long long descriptors =
        getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
        ? static_cast<long long>(files.rlim_cur)
        : 1024;
    return std::max(1LL, (descriptors - 32) / 3);
}

}  // namespace

std::optional<SettingFault> read_relay_limits(const Environment& environment, RelayLimits* limits)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const long long room = descriptor_room();
    // A held answer beyond what the daemon takes back could never come
    // back tagged.
    const NumberSetting held{"VANDREL_MAX_HELD", "bytes", 1, static_cast<long long>(max_answer),
                             static_cast<long long>(limits->held_bytes)};
    const NumberSetting idle{"VANDREL_IDLE_SECONDS", "seconds", 1, day_seconds,
                             std::chrono::duration_cast<seconds>(limits->idle_time).count()};
    const NumberSetting clients{"VANDREL_MAX_CLIENTS", "clients", 1, room,
                                limits->max_clients > 0 ? limits->max_clients : room};
    const NumberSetting reply{"VANDREL_REPLY_MS", "milliseconds", 1, day_seconds * 1000,
                              limits->reply_time.count()};
    const NumberSetting greeting{
        "VANDREL_GREETING_SECONDS", "seconds", 1, day_seconds,
        std::chrono::duration_cast<seconds>(limits->greeting_time).count()};
    const NumberSetting line{"VANDREL_LINE_SECONDS", "seconds", 1, day_seconds,
                             std::chrono::duration_cast<seconds>(limits->line_time).count()};

    RelayLimits read = *limits;
    std::optional<SettingFault> first;
    // Each read in turn; the first that fails is the one told.
    auto take = [&](const NumberSetting& setting) {
        std::string why;
        const long long value = read_setting(setting, environment, &why);
        if (!why.empty() && !first)
            first = SettingFault{setting.name, why};
        return value;
    };
    read.held_bytes = static_cast<std::size_t>(take(held));
    read.idle_time = seconds(take(idle));
    read.max_clients = static_cast<int>(take(clients));
    read.reply_time = milliseconds(take(reply));
    read.greeting_time = seconds(take(greeting));
    read.line_time = seconds(take(line));
    if (!first)
        *limits = read;
    return first;
}

}  // namespace vandrel
