// The command line as settings: what the options set, and which settings
// start-up refuses, with what message.
#include "proxy/options.hpp"
#include "proxy/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel {
namespace {

// Turns argument words into a Settings through getopt and take_option, then checks either the
// resulting fields or what settings_fault says of them. scanned does the parsing, and with_base
// puts a valid local port, server port and host in front, so that a case adds just the options it
// is about. Nothing is judged while the words are read: a bad or missing value shows when
// settings_fault looks at the finished Settings.
Settings scanned(std::vector<std::string> words)
{
    // The program's name takes argv[0]. It goes in before any pointer is taken, as an insertion
    // may move the strings.
    words.insert(words.begin(), "ruvane");
    std::vector<char*> argv;
    // By reference: argv points into the strings of words themselves, and pointers into a loop
    // copy would dangle.
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    OptionScan scan;
    // Either character opens an option, which is why "/C" below works like "-C".
    scan.optswitches = "-/";
    Settings settings;
    int letter;
    while ((letter = getopt(&scan, static_cast<int>(words.size()), argv.data(), option_letters))
           != -1)
        take_option(&settings, letter, scan.optarg);
    return settings;
}

std::vector<std::string> with_base(std::vector<std::string> extra)
{
    std::vector<std::string> words{"-l", "1110", "-p", "995", "-r", "pop.example.org"};
    // Extras follow the base, so a repeated option in them overrides the base value.
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

TEST(Settings, OptionsSetWhatTheySay)
{
    Settings s = scanned(with_base(
        {"-s", "pop3s", "/C", "ca.pem", "-cproxy.pem", "-k", "key.pem", "-t", "-b", "::1"}));
    EXPECT_EQ(s.local_port, 1110);
    EXPECT_EQ(s.server_port, 995);
    EXPECT_EQ(s.server_host, "pop.example.org");
    EXPECT_EQ(s.security, ServerSecurity::pop3s);
    EXPECT_EQ(s.trust_file, "ca.pem");
    EXPECT_EQ(s.certificate_file, "proxy.pem");
    EXPECT_EQ(s.key_file, "key.pem");
    EXPECT_TRUE(s.client_tls_implicit);
    EXPECT_EQ(s.listen, "::1");
    EXPECT_FALSE(settings_fault(s));

    // The last one counts; without -s, plain; without -b, nothing set.
    s = scanned(with_base({"-s", "pop3s", "-s", "stls"}));
    EXPECT_EQ(s.security, ServerSecurity::stls);
    s = scanned(with_base({}));
    EXPECT_EQ(s.security, ServerSecurity::plain);
    EXPECT_FALSE(s.listen);
    EXPECT_FALSE(s.client_tls_implicit);
}

TEST(Settings, FaultsInTheirOrder)
{
    struct Case {
        std::vector<std::string> words;
        std::string message;  // empty: accepted
    };
    // Rows without with_base each lack a required option. "-s tls -s stls" passes because the
    // second value replaces the bad one before the check.
    const Case cases[] = {
        {{"-p", "995", "-r", "h"}, "\n***** <localbindport> is a numeric value\n"},
        {{"-l", "1110", "-r", "h"}, "\n***** <remote port> is a numeric value\n\n"},
        {{"-l", "1110", "-p", "995"}, "\n***** <remote host> is required\n"},
        {with_base({"-s", "tls"}), "\n***** <tls> is pop3s or stls\n"},
        {with_base({"-s", "POP3S"}), "\n***** <tls> is pop3s or stls\n"},
        {with_base({"-s", "tls", "-s", "stls"}), ""},
        {with_base({"-C", "ca.pem"}), "\n***** -C needs -s pop3s or -s stls\n"},
        {with_base({"-c", "proxy.pem"}), "\n***** -c and -k go together\n"},
        {with_base({"-k", "key.pem"}), "\n***** -c and -k go together\n"},
        {with_base({"-t"}), "\n***** -t needs -c and -k\n"},
        {with_base({"-b", "localhost"}), "\n***** <address> is an IPv4 or IPv6 address, or any\n"},
        {with_base({"-b", "any", "-c", "p", "-k", "k"}), ""},
        // An earlier check wins.
        {{"-l", "1110", "-r", "h", "-s", "x"}, "\n***** <remote port> is a numeric value\n\n"},
    };
    for (const Case& c : cases) {
        auto fault = settings_fault(scanned(c.words));
        std::string shown;
        for (const auto& w : c.words)
            shown += w + " ";
        if (c.message.empty()) {
            // The message is streamed only if the expectation fails, so fault is dereferenced only
            // when it holds one.
            EXPECT_FALSE(fault) << shown << fault->message;
        } else {
            // ASSERT, since the next lines dereference fault; a miss ends the test and later cases
            // do not run.
            ASSERT_TRUE(fault) << shown;
            EXPECT_EQ(fault->message, c.message) << shown;
            EXPECT_TRUE(fault->with_usage) << shown;
        }
    }
}

}  // namespace
}  // namespace vandrel
