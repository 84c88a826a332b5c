// The proxy's command-line scanner and usage text. The scanner walks the
// argument list one option letter at a time, like POSIX getopt, with its
// state in the globals below; they live in this namespace, apart from the
// C library's variables of the same names.
#pragma once

#include <cstdio>

namespace vandrel {

// Index of the next word to look at; setting it to 0 restarts the scan.
extern int optind;
// The argument of the option just returned, or null.
extern char* optarg;
// When not 0, the scanner writes its own messages to standard error, unless
// the option string opens with ':'.
extern int opterr;
// The last unknown option, or option without its argument, as a byte value.
extern int optopt;
// The characters that may open a switch word.
extern const char* optswitches;
// What a word that is no switch does: 0, the only mode, ends the scan there.
extern unsigned char optmode;

// Returns the next option letter of argv as a byte value, '?' for an
// unknown option or a missing argument (':' for the latter when `options`
// opens with ':'), and -1 once the options are finished. argv is not changed.
int getopt(int argc, char* const argv[], const char* options);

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
