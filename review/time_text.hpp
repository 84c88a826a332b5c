// Times as the review page and its API write them.
#pragma once

#include <cstdint>
#include <string>

namespace vandrel {

// "2025-06-02T08:15:03Z": UTC, ISO 8601.
std::string iso_utc(std::int64_t seconds);

// "2025-06-02 10:15": the local time, for people.
std::string local_minute(std::int64_t seconds);

}  // namespace vandrel
