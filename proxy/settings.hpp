// The proxy's command line as settings: what each option sets, and the
// start-up checks that refuse settings which cannot work (in their order,
// each with its message).
#pragma once

#include "proxy/server_leg.hpp"

#include <optional>
#include <string>

namespace vandrel {

// The scanner's option string: silent, so that the proxy writes its own
// messages.
inline constexpr char option_letters[] = ":hl:r:p:s:C:c:k:tb:";

struct Settings {
    int local_port = 0;       // -l
    int server_port = 0;      // -p
    std::string server_host;  // -r
    bool host_given = false;
    ServerSecurity security = ServerSecurity::plain;  // -s
    bool security_unknown = false;                    // -s with another word
    std::optional<std::string> trust_file;            // -C
    std::optional<std::string> certificate_file;      // -c
    std::optional<std::string> key_file;              // -k
    bool client_tls_implicit = false;                 // -t
    std::optional<std::string> listen;                // -b
};

// The decimal value at the start of an argument: leading blanks, a sign,
// digits up to the first other character; 0 without digits. Only the low
// bits of a longer number are kept, as a port uses its low 16 bits anyway.
int decimal_value(const char* text);

// Applies one option letter the scanner returned, with its argument (null
// when it has none). Letters that set nothing ('h', '?', ':') are ignored.
void take_option(Settings* settings, int letter, const char* argument);

struct SettingsFault {
    std::string message;  // for standard error, as it is written
    bool with_usage;      // the usage text follows it
};

// The first check the settings fail, or nullopt.
std::optional<SettingsFault> settings_fault(const Settings& settings);

}  // namespace vandrel
