#include "proxy/plain_log_line.hpp"

#include "proxy/glyphs.hpp"

#include <cstdio>
#include <cstdlib>

namespace vandrel {

std::string plain_log_line(std::string_view text, std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    // Offsets lie within a day; the cast only keeps the format's width known.
    const int offset_minutes = static_cast<int>(local.tm_gmtoff / 60 % (24 * 60));
    const int offset = std::abs(offset_minutes);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d ",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, offset_minutes < 0 ? '-' : '+', offset / 60,
                  offset % 60);
    std::string line = stamp;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\t')
            line += ' ';
        else if (byte >= 128)
            line += glyph_utf8(byte);
        else if (byte >= 32 && byte != 127)
            line += c;
    }
    line += '\n';
    return line;
}

}  // namespace vandrel
