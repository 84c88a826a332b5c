// The proxy's command-line scanner and usage text. The scanner walks the
// argument list one option letter at a time, like POSIX getopt, with the
// state of a scan in a record of its own: the members keep the interface's
// names, which as members neither hide the C library's globals nor are
// hidden by them.
#pragma once

#include <cstdio>

namespace vandrel {

struct OptionScan {
    // Index of the next word to look at; setting it to 0 restarts the scan.
    int optind = 1;
    // The argument of the option just returned, or null.
    char* optarg = nullptr;
    // When not 0, the scanner writes its own messages to standard error,
    // unless the option string opens with ':'.
    int opterr = 1;
    // The last unknown option, or option without its argument, as a byte
    // value.
    int optopt = 0;
    // The characters that may open a switch word.
    const char* optswitches = "-";
    // What a word that is no switch does: 0, the only mode, ends the scan
    // there.
    unsigned char optmode = 0;

    // The scanner's own: the next letter of the switch word in progress
    // (null when none is), what opened that word (shown in messages), and
    // whether the scan has ended or begun.
    char* position = nullptr;
    char switch_char = 0;
    bool finished = false;
    bool started = false;
};

// Returns the next option letter of argv as a byte value, '?' for an
// unknown option or a missing argument (':' for the latter when `options`
// opens with ':'), and -1 once the options are finished. argv is not changed.
int getopt(OptionScan* scan, int argc, char* const argv[], const char* options);

// Writes the usage text to standard error.
void show_usage();
// Writes the usage text to `stream`.
void show_usage_on(std::FILE* stream);

// The words "--help" and "--version" are no switch words the scanner knows
// (to it "--" opens the end mark, "-" an option letter): they are looked
// for among the arguments before it runs, up to an end mark "--" or "//".
enum class LongOption { none, help, version };
LongOption find_long_option(int argc, char* const argv[]);

}  // namespace vandrel
