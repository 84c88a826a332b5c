/*
 * Formats seconds since the epoch through one shared conversion, in UTC or local time, and gives
 * "?" where the conversion fails.
 */
#include "review/time_text.hpp"

#include <ctime>

namespace vandrel {

namespace {

bool parts_of(std::int64_t seconds, bool utc, std::tm* parts)
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    return utc ? gmtime_r(&when, parts) != nullptr : localtime_r(&when, parts) != nullptr;
}

}  // namespace

std::string iso_utc(std::int64_t seconds)
{
    std::tm parts{};
    if (!parts_of(seconds, true, &parts))
        return "?";
    char text[64];
    // strftime returns the length without the final null, 20 for a four-digit year, which sizes
    // the string.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts));
}

std::string local_minute(std::int64_t seconds)
{
    std::tm parts{};
    if (!parts_of(seconds, false, &parts))
        return "?";
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts));
}

}  // namespace vandrel
