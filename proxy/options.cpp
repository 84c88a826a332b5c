#include "proxy/options.hpp"

#include <cstdio>
#include <cstring>

namespace vandrel {

int optind = 1;
char* optarg = nullptr;
int opterr = 1;
int optopt = 0;
const char* optswitches = "-";
unsigned char optmode = 0;

namespace {

char empty_text[] = "";
char* position = empty_text;  // next letter of the switch word in progress
char switch_char = 0;         // what opened that word, shown in messages
bool finished = false;
bool started = false;

bool is_switch_char(char c)
{
    return c != '\0' && optswitches != nullptr && std::strchr(optswitches, c) != nullptr;
}

const char* program_name(char* const argv[])
{
    return argv[0] ? argv[0] : "";
}

}  // namespace

int getopt(int argc, char* const argv[], const char* options)
{
    if (!started || optind == 0) {
        if (optind == 0)
            optind = 1;
        finished = false;
        started = true;
        position = empty_text;
    }
    if (finished)
        return -1;
    optarg = nullptr;

    if (*position == '\0') {
        if (optind < 0 || optind >= argc || argv[optind] == nullptr) {
            finished = true;
            return -1;
        }
        char* word = argv[optind];
        if (is_switch_char(word[0]) && word[1] == word[0] && word[2] == '\0') {
            ++optind;
            finished = true;
            return -1;
        }
        if (!is_switch_char(word[0]) || word[1] == '\0') {
            finished = true;
            return -1;
        }
        switch_char = word[0];
        position = word + 1;
    }

    const char letter = *position++;
    if (*position == '\0')
        ++optind;
    const auto code = static_cast<unsigned char>(letter);
    const bool silent = options[0] == ':';
    const char* spec = letter == ':' ? nullptr : std::strchr(options, letter);

    if (spec == nullptr) {
        if (opterr != 0 && !silent) {
            if (code < 32 || code >= 127)
                std::fprintf(stderr, "%s: invalid option; character code=0x%.2x\n",
                             program_name(argv), code);
            else
                std::fprintf(stderr, "%s: invalid option `%c%c'\n", program_name(argv), switch_char,
                             letter);
        }
        optopt = code;
        return '?';
    }
    if (spec[1] != ':')
        return code;

    if (*position != '\0') {
        optarg = position;
        position = empty_text;
        ++optind;
        return code;
    }
    if (spec[2] == ':')
        return code;
    if (optind >= argc || argv[optind] == nullptr) {
        if (opterr != 0 && !silent)
            std::fprintf(stderr, "%s: no argument for `%c%c' option\n", program_name(argv),
                         switch_char, letter);
        optopt = code;
        return silent ? ':' : '?';
    }
    optarg = argv[optind++];
    return code;
}

void show_usage()
{
    show_usage_on(stderr);
}

void show_usage_on(std::FILE* stream)
{
    std::fputs("ruvane version 1.0a\n\nUsage:  ruvane [options]\n", stream);
    std::fputs("\tOptions:\n", stream);
    std::fputs("\t  -h      - Show this message\n\n", stream);
    std::fputs("\t  -l port - Listen for POP3 mailer requests on specified proxy port\n", stream);
    std::fputs("\t  -p port - Connect to <host> POP3 server using this port\n", stream);
    std::fputs("\t  -r host - Pass all POP3 mailer requests to POP3 server <host>\n", stream);
    std::fputs("\t  -s tls  - Speak TLS to <host>: pop3s (from the first byte) or stls\n", stream);
    std::fputs("\t  -C file - Trust only the certificates in this PEM file for <host>\n", stream);
    std::fputs("\t  -c file - Offer STLS to POP3 mailers with this PEM certificate chain\n", stream);
    std::fputs("\t  -k file - The PEM private key of that certificate\n", stream);
    std::fputs("\t  -t      - TLS from the first byte on the proxy port (POP3S); needs -c, -k\n",
               stream);
    std::fputs("\t  -b addr - Listen on this address only; any for all (default loopback)\n", stream);
}

LongOption find_long_option(int argc, char* const argv[])
{
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char* word = argv[i];
        if (std::strcmp(word, "--") == 0 || std::strcmp(word, "//") == 0)
            break;
        if (std::strcmp(word, "--help") == 0)
            return LongOption::help;
        if (std::strcmp(word, "--version") == 0)
            return LongOption::version;
    }
    return LongOption::none;
}

}  // namespace vandrel
