/*
 * Runs command lines through getopt one call at a time and compares the result, the argument, the
 * option letter and the index after each call, then the messages written to standard error. The
 * scan's state lives in an OptionScan that the caller passes in, so each table case starts afresh
 * while the calls within it build on one another. Standard error is diverted at the descriptor for
 * the length of a check and read back from a file. Two further tests cover starting a finished
 * scan again and the exact usage text.
 */
#include "proxy/options.hpp"

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vandrel {
namespace {

// Sends everything written to standard error into a file while it lives.
class StderrCapture {
public:
    // The flush comes first, so text already buffered goes to the real standard error and not into
    // the file. Descriptor 2 is then replaced, which catches writes made past stdio as well; the
    // duplicate in saved_ is the way back.
    StderrCapture() : path_(dir_ / "stderr")
    {
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // Gives standard error back even when a test leaves early and never asks for the text.
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so the file is complete; anything written afterwards goes
    // to the real standard error.
    std::string text()
    {
        restore();
        return test::read_file(path_);
    }

private:
    // Runs at most once in effect: text() and the destructor both call it, and saved_ at -1 marks
    // the work as done.
    void restore()
    {
        if (saved_ < 0)
            return;
        // Must come before the dup2, or text still in the buffer would go to the real standard
        // error and be absent from the file.
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    // Declared before path_, because members are initialised in this order and path_ is built from
    // dir_. The folder is also destroyed last of the three.
    test::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

constexpr int any = -2;  // optopt not looked at for this step

// What one getopt call must return and leave behind in the scan.
struct Step {
    int result;
    const char* arg;  // null: optarg must be null
    int opt;          // optopt after the call, or `any`
    int index;        // optind after the call
};

struct Case {
    const char* name;
    std::vector<std::string> words;  // behind the program's name
    // A colon after a letter asks for an argument, two colons allow one only in the same word. A
    // colon at the front of the string silences the messages and turns the result for a missing
    // argument from '?' into ':'.
    const char* options = "hl:r:p:";
    int error_flag = 1;
    std::vector<Step> steps;  // up to and including the first -1
    const char* messages = "";
};

// The index moves on only when a word is used up. In "-hl110" the h leaves it at 1, as letters
// remain; the l takes "110", the rest of the word, and moves it to 2. An end mark is stepped over,
// so "--" ends at 2, while a lone "-" or a plain word stays where it is and ends at 1. The final
// -1 clears the argument but keeps the last bad letter in optopt.
const std::vector<Case> cases = {
    {"SeparateArgument", {"-l", "110"}, "hl:r:p:", 1, {{'l', "110", any, 3}, {-1, nullptr, any, 3}}},
    {"JoinedArgument", {"-l110"}, "hl:r:p:", 1, {{'l', "110", any, 2}, {-1, nullptr, any, 2}}},
    {"SlashSwitch", {"/l", "110"}, "hl:r:p:", 1, {{'l', "110", any, 3}, {-1, nullptr, any, 3}}},
    {"LettersClustered", {"-hl110"}, "hl:r:p:", 1,
     {{'h', nullptr, any, 1}, {'l', "110", any, 2}, {-1, nullptr, any, 2}}},
    {"MissingArgument", {"-l"}, "hl:r:p:", 1, {{'?', nullptr, 'l', 2}, {-1, nullptr, 'l', 2}},
     "ruvane: no argument for `-l' option\n"},
    {"MissingArgumentSlash", {"-h", "/p"}, "hl:r:p:", 1,
     {{'h', nullptr, any, 2}, {'?', nullptr, 'p', 3}, {-1, nullptr, 'p', 3}},
     "ruvane: no argument for `/p' option\n"},
    {"MissingArgumentSilent", {"-l"}, ":hl:r:p:", 1, {{':', nullptr, 'l', 2}, {-1, nullptr, 'l', 2}}},
    {"ArgumentTakenWhateverItHolds", {"-l", "-p"}, "hl:r:p:", 1,
     {{'l', "-p", any, 3}, {-1, nullptr, any, 3}}},
    {"UnknownLetter", {"-x"}, "hl:r:p:", 1, {{'?', nullptr, 'x', 2}, {-1, nullptr, 'x', 2}},
     "ruvane: invalid option `-x'\n"},
    {"UnknownLetterSlash", {"/x"}, "hl:r:p:", 1, {{'?', nullptr, 'x', 2}, {-1, nullptr, 'x', 2}},
     "ruvane: invalid option `/x'\n"},
    {"UnknownLetterSilent", {"-x"}, ":hl:r:p:", 1, {{'?', nullptr, 'x', 2}, {-1, nullptr, 'x', 2}}},
    {"UnknownInsideACluster", {"-xh"}, "hl:r:p:", 1,
     {{'?', nullptr, 'x', 1}, {'h', nullptr, 'x', 2}, {-1, nullptr, 'x', 2}},
     "ruvane: invalid option `-x'\n"},
    {"ControlCharacter", {"-\x01"}, "hl:r:p:", 1, {{'?', nullptr, 0x01, 2}, {-1, nullptr, 0x01, 2}},
     "ruvane: invalid option; character code=0x01\n"},
    {"Delete", {"-\x7f"}, "hl:r:p:", 1, {{'?', nullptr, 0x7f, 2}, {-1, nullptr, 0x7f, 2}},
     "ruvane: invalid option; character code=0x7f\n"},
    {"HighByte", {"-\xe9"}, "hl:r:p:", 1, {{'?', nullptr, 0xe9, 2}, {-1, nullptr, 0xe9, 2}},
     "ruvane: invalid option; character code=0xe9\n"},
    {"HighByteKnownComesBackPositive", {"-\xe9"}, "h\xe9", 1,
     {{0xe9, nullptr, any, 2}, {-1, nullptr, any, 2}}},
    {"ColonIsNeverALetter", {"-:"}, "hl:r:p:", 1, {{'?', nullptr, ':', 2}, {-1, nullptr, ':', 2}},
     "ruvane: invalid option `-:'\n"},
    {"EndMarkIsPassed", {"--", "-h"}, "hl:r:p:", 1, {{-1, nullptr, any, 2}}},
    {"SlashEndMarkIsPassed", {"-h", "//", "-h"}, "hl:r:p:", 1,
     {{'h', nullptr, any, 2}, {-1, nullptr, any, 3}}},
    {"LoneSwitchStops", {"-", "-h"}, "hl:r:p:", 1, {{-1, nullptr, any, 1}}},
    {"EmptyWordStops", {"", "-h"}, "hl:r:p:", 1, {{-1, nullptr, any, 1}}},
    {"PlainWordStops", {"110", "-l", "5"}, "hl:r:p:", 1, {{-1, nullptr, any, 1}}},
    {"PlainWordAfterOptionsStops", {"-l", "110", "extra", "-h"}, "hl:r:p:", 1,
     {{'l', "110", any, 3}, {-1, nullptr, any, 3}}},
    {"NoMessagesWithoutOpterr", {"-x", "-l"}, "hl:r:p:", 0,
     {{'?', nullptr, 'x', 2}, {'?', nullptr, 'l', 3}, {-1, nullptr, 'l', 3}}},
    {"OptionalArgumentOnlyInTheSameWord", {"-l", "x"}, "hl::", 1,
     {{'l', nullptr, any, 2}, {-1, nullptr, any, 2}}},
    {"OptionalArgumentGiven", {"-lfoo"}, "hl::", 1, {{'l', "foo", any, 2}, {-1, nullptr, any, 2}}},
    {"ProxyCommandLine", {"-l", "1110", "/p110", "-r", "pop.example.net"}, ":hl:r:p:", 1,
     {{'l', "1110", any, 3}, {'p', "110", any, 4}, {'r', "pop.example.net", any, 6},
      {-1, nullptr, any, 6}}},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Case. A failing
// case is then shown by its name.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class Scanner : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // Either character begins an option, and doubled it is the end mark: "//" works like "--".
        scan_.optswitches = "-/";
        scan_.optmode = 0;
    }

    // GoogleTest builds a new fixture for each parameter, so no index or finished state carries
    // over.
    OptionScan scan_;  // a fresh scan for each case
};

TEST_P(Scanner, Steps)
{
    const Case& c = GetParam();
    // getopt takes writable char pointers, so the words are copied. The vector must be complete
    // before the pointers are taken: growing it could move the strings and leave argv pointing at
    // freed memory.
    std::vector<std::string> storage{"ruvane"};
    storage.insert(storage.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    for (std::string& word : storage)
        argv.push_back(word.data());
    // Ends the list with a null pointer as main's argv does; argc is taken from storage and
    // doesn't count it.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());
    scan_.opterr = c.error_flag;

    StderrCapture capture;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        const int result = getopt(&scan_, argc, argv.data(), c.options);
        EXPECT_EQ(result, step.result) << "step " << i;
        // A null here stands for "no argument" and needs its own check, since EXPECT_STREQ on its
        // own would not say which kind of step was meant.
        if (step.arg) {
            EXPECT_STREQ(scan_.optarg, step.arg) << "step " << i;
        } else {
            EXPECT_EQ(scan_.optarg, nullptr) << "step " << i;
        }
        if (step.opt != any) {
            EXPECT_EQ(scan_.optopt, step.opt) << "step " << i;
        }
        EXPECT_EQ(scan_.optind, step.index) << "step " << i;
    }
    // Compares everything written during all the steps, so a case without messages also proves
    // that getopt stayed silent.
    EXPECT_EQ(capture.text(), c.messages);
    for (std::size_t i = 0; i < c.words.size(); ++i)
        EXPECT_EQ(argv[i + 1], storage[i + 1].data());  // the list is never changed
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Scanner, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

// The scan goes from 'h' at index 1 to 'l' with "5", then -1. Setting optind back to 1 doesn't
// revive it; 0 does, and the scan then passes over the program's name, returns 'h' again and
// leaves the index at 2.
TEST(ScannerRestart, FinishedScanStaysFinishedUntilOptindIsZero)
{
    std::string name = "ruvane";
    std::string first = "-h";
    std::string second = "-l5";
    char* argv[] = {name.data(), first.data(), second.data(), nullptr};
    OptionScan scan;
    scan.optswitches = "-/";
    EXPECT_EQ(getopt(&scan, 3, argv, "hl:"), 'h');
    EXPECT_EQ(getopt(&scan, 3, argv, "hl:"), 'l');
    EXPECT_EQ(getopt(&scan, 3, argv, "hl:"), -1);
    scan.optind = 1;
    EXPECT_EQ(getopt(&scan, 3, argv, "hl:"), -1);
    EXPECT_EQ(scan.optarg, nullptr);
    scan.optind = 0;
    EXPECT_EQ(getopt(&scan, 3, argv, "hl:"), 'h');
    EXPECT_EQ(scan.optind, 2);
}

// The usage text goes to standard error, and the literals below join into one string, so a changed
// space or tab fails the test.
TEST(Usage, TextIsExact)
{
    StderrCapture capture;
    show_usage();
    EXPECT_EQ(capture.text(),
              "ruvane version 1.0a\n\nUsage:  ruvane [options]\n"
              "\tOptions:\n"
              "\t  -h      - Show this message\n\n"
              "\t  -l port - Listen for POP3 mailer requests on specified proxy port\n"
              "\t  -p port - Connect to <host> POP3 server using this port\n"
              "\t  -r host - Pass all POP3 mailer requests to POP3 server <host>\n"
              // The six texts above are the original ones, byte for byte;
              // the options added later follow them.
              "\t  -s tls  - Speak TLS to <host>: pop3s (from the first byte) or stls\n"
              "\t  -C file - Trust only the certificates in this PEM file for <host>\n"
              "\t  -c file - Offer STLS to POP3 mailers with this PEM certificate chain\n"
              "\t  -k file - The PEM private key of that certificate\n"
              "\t  -t      - TLS from the first byte on the proxy port (POP3S); needs -c, -k\n"
              "\t  -b addr - Listen on this address only; any for all (default loopback)\n");
}

}  // namespace
}  // namespace vandrel
