/*
 * Splits the command line into option letters and their arguments, and prints the usage text. The
 * caller keeps one OptionScan and calls getopt until it returns -1; between calls, position marks
 * the next letter inside a word such as "-ab", and optind the next word. find_long_option needs no
 * such record and makes its own pass over argv.
 */
#include "proxy/options.hpp"

#include <cstdio>
#include <cstring>

namespace vandrel {

namespace {

bool is_switch_char(const OptionScan& scan, char c)
{
    // strchr also finds the terminating null, so without the first test an empty word would pass
    // for a switch.
    return c != '\0' && scan.optswitches != nullptr && std::strchr(scan.optswitches, c) != nullptr;
}

bool in_word(const OptionScan& scan)
{
    return scan.position != nullptr && *scan.position != '\0';
}

const char* program_name(char* const argv[])
{
    // argv[0] is null when the program is started with an empty argument list, and must not reach
    // a %s.
    return argv[0] ? argv[0] : "";
}

}  // namespace

int getopt(OptionScan* scan, int argc, char* const argv[], const char* options)
{
    // A restart by optind 0 begins at word 1, past the program name; a fresh record begins at
    // whatever optind it holds.
    if (!scan->started || scan->optind == 0) {
        if (scan->optind == 0)
            scan->optind = 1;
        scan->finished = false;
        scan->started = true;
        scan->position = nullptr;
    }
    // The end is lasting: further calls give -1 until optind is set to 0.
    if (scan->finished)
        return -1;
    scan->optarg = nullptr;

    if (!in_word(*scan)) {
        if (scan->optind < 0 || scan->optind >= argc || argv[scan->optind] == nullptr) {
            scan->finished = true;
            return -1;
        }
        char* word = argv[scan->optind];
        // A doubled switch character is the end mark and is stepped over, while a word that is no
        // switch, or a lone "-", leaves optind pointing at itself.
        if (is_switch_char(*scan, word[0]) && word[1] == word[0] && word[2] == '\0') {
            ++scan->optind;
            scan->finished = true;
            return -1;
        }
        if (!is_switch_char(*scan, word[0]) || word[1] == '\0') {
            scan->finished = true;
            return -1;
        }
        scan->switch_char = word[0];
        scan->position = word + 1;
    }

    const char letter = *scan->position++;
    // Once the word's last letter is read, optind already names the following word, which is where
    // a separate argument is looked for below.
    if (*scan->position == '\0')
        ++scan->optind;
    // Unsigned, so that a byte 0xff comes back as 255 and is not mistaken for the -1 that ends the
    // scan.
    const auto code = static_cast<unsigned char>(letter);
    const bool silent = options[0] == ':';
    const bool messages = scan->opterr != 0 && !silent;
    // A colon only marks arguments in the option string, so it can never be an option itself.
    const char* spec = letter == ':' ? nullptr : std::strchr(options, letter);

    if (spec == nullptr) {
        if (messages) {
            if (code < 32 || code >= 127)
                std::fprintf(stderr, "%s: invalid option; character code=0x%.2x\n",
                             program_name(argv), code);
            else
                std::fprintf(stderr, "%s: invalid option `%c%c'\n", program_name(argv),
                             scan->switch_char, letter);
        }
        scan->optopt = code;
        return '?';
    }
    if (spec[1] != ':')
        return code;

    // The rest of the word is the argument: with "l:", "-l110" gives "110". optind has not moved
    // yet in this case, so it moves here.
    if (*scan->position != '\0') {
        scan->optarg = scan->position;
        scan->position = nullptr;
        ++scan->optind;
        return code;
    }
    // Two colons make the argument optional: only an attached one counts, and optarg stays null
    // otherwise.
    if (spec[2] == ':')
        return code;
    if (scan->optind >= argc || argv[scan->optind] == nullptr) {
        if (messages)
            std::fprintf(stderr, "%s: no argument for `%c%c' option\n", program_name(argv),
                         scan->switch_char, letter);
        scan->optopt = code;
        return silent ? ':' : '?';
    }
    scan->optarg = argv[scan->optind++];
    return code;
}

void show_usage()
{
    show_usage_on(stderr);
}

void show_usage_on(std::FILE* stream)
{
    std::fputs("ruvane version " VANDREL_VERSION "\n\nUsage:  ruvane [options]\n", stream);
    std::fputs("\tOptions:\n", stream);
    std::fputs("\t  -h      - Show this message\n\n", stream);
    std::fputs("\t  -l port - Listen for POP3 mailer requests on specified proxy port\n", stream);
    std::fputs("\t  -p port - Connect to <host> POP3 server using this port\n", stream);
    std::fputs("\t  -r host - Pass all POP3 mailer requests to POP3 server <host>\n", stream);
    std::fputs("\t  -s tls  - Speak TLS to <host>: pop3s (from the first byte) or stls\n", stream);
    std::fputs("\t  -C file - Trust only the certificates in this PEM file for <host>\n", stream);
    std::fputs("\t  -c file - Offer STLS to POP3 mailers with this PEM certificate chain\n",
               stream);
    std::fputs("\t  -k file - The PEM private key of that certificate\n", stream);
    std::fputs("\t  -t      - TLS from the first byte on the proxy port (POP3S); needs -c, -k\n",
               stream);
    std::fputs("\t  -b addr - Listen on this address only; any for all (default loopback)\n",
               stream);
}

// Words must match whole, and the first of the two found decides.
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
