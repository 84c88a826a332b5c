/*
 * Turns scanned option letters into a Settings value and then judges it as a whole. take_option
 * only records what one letter says, so options may come in any order; settings_fault compares
 * them with each other and so has to run after the last one. Ports are read by decimal_value,
 * whose 0 for text without digits is also the value of a port never given.
 */
#include "proxy/settings.hpp"

#include "proxy/listen_address.hpp"

namespace vandrel {

int decimal_value(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    // Unsigned arithmetic wraps where signed overflow would be undefined: with a 32-bit int,
    // 4294967297 comes out as 1.
    unsigned int value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + static_cast<unsigned int>(*text - '0');
    if (negative)
        value = 0u - value;
    return static_cast<int>(value);
}

void take_option(Settings* settings, int letter, const char* argument)
{
    // Only -t takes no argument; the other cases read the pointer, so a null stops here.
    if (argument == nullptr && letter != 't')
        return;
    switch (letter) {
    case 'l':
        settings->local_port = decimal_value(argument);
        break;
    case 'p':
        settings->server_port = decimal_value(argument);
        break;
    case 'r':
        settings->server_host = argument;
        settings->host_given = true;
        break;
    case 's': {
        const std::string word = argument;
        // The last -s decides: a known word after an unknown one clears the flag again.
        settings->security_unknown = false;
        if (word == "pop3s")
            settings->security = ServerSecurity::pop3s;
        else if (word == "stls")
            settings->security = ServerSecurity::stls;
        else
            settings->security_unknown = true;
        break;
    }
    case 'C':
        settings->trust_file = argument;
        break;
    case 'c':
        settings->certificate_file = argument;
        break;
    case 'k':
        settings->key_file = argument;
        break;
    case 't':
        settings->client_tls_implicit = true;
        break;
    case 'b':
        settings->listen = argument;
        break;
    default:
        break;
    }
}

std::optional<SettingsFault> settings_fault(const Settings& settings)
{
    // Catches a missing -l as well as "-l abc" and "-l 0", which all leave 0.
    if (settings.local_port == 0)
        return SettingsFault{"\n***** <localbindport> is a numeric value\n", true};
    if (settings.server_port == 0)
        return SettingsFault{"\n***** <remote port> is a numeric value\n\n", true};
    // There is no default server: without one the proxy cannot serve.
    if (!settings.host_given)
        return SettingsFault{"\n***** <remote host> is required\n", true};
    // Comes before the -C check, because an unknown word can leave security at plain and would
    // then get the wrong message.
    if (settings.security_unknown)
        return SettingsFault{"\n***** <tls> is pop3s or stls\n", true};
    if (settings.trust_file && settings.security == ServerSecurity::plain)
        return SettingsFault{"\n***** -C needs -s pop3s or -s stls\n", true};
    if (settings.certificate_file.has_value() != settings.key_file.has_value())
        return SettingsFault{"\n***** -c and -k go together\n", true};
    if (settings.client_tls_implicit && !settings.certificate_file)
        return SettingsFault{"\n***** -t needs -c and -k\n", true};
    // Only whether the address can be read matters here; the result is dropped.
    if (settings.listen && !listen_addresses(settings.listen->c_str(), 1))
        return SettingsFault{"\n***** <address> is an IPv4 or IPv6 address, or any\n", true};
    return std::nullopt;
}

}  // namespace vandrel
