/*
 * Turns an environment variable into a bounded whole number, or the caller's fallback.
 */
#include "daemon/timing_knob.hpp"

#include <cerrno>
#include <cstdlib>

namespace vandrel {

int timing_knob_ms(const char* name, int otherwise, long most)
{
    const char* text = std::getenv(name);
    if (!text)
        return otherwise;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && value >= 1 && value <= most)
        return static_cast<int>(value);
    return otherwise;
}

}  // namespace vandrel
