/*
 * Checks how folders_from_program derives the daemon's home folder, and the paths below it, from
 * the name it was started by and the current folder. Each row of the table runs through one test,
 * which expects either a refusal or a set of paths that all begin with the row's home. The paths
 * are worked out from the text alone.
 */
#include "daemon/folders.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vandrel {
namespace {

struct HomeCase {
    const char* name;
    std::string argv0;
    std::string cwd;
    std::string home;  // empty: refused
};

// 241 characters: with a slash and the 24 of "Bogofilter/bogofilter.cf" that makes 266, past the
// bound of 259. It stands above the table because globals in one file are set up in order.
const std::string long_dir = "/" + std::string(240, 'd');

// The home that just fits has 235 characters, 1 + 233 + 1, and 235 + 24 is 259; one more letter is
// refused. A relative name needs a current folder that is a full path, and "/.." leaves no program
// name once resolved.
const HomeCase home_cases[] = {
    {"BareNameIsInCurrentFolder", "kessad", "/srv/mail", "/srv/mail/"},
    {"RelativePath", "bin/kessad", "/srv/mail", "/srv/mail/bin/"},
    {"DotSlash", "./kessad", "/srv/mail", "/srv/mail/"},
    {"DotDotIsResolvedByName", "../other/./kessad", "/srv/mail", "/srv/other/"},
    {"FullPathIgnoresCurrentFolder", "/opt/vandrel/kessad", "/srv/mail", "/opt/vandrel/"},
    {"DoubledSlashes", "/opt//vandrel///kessad", "/", "/opt/vandrel/"},
    {"InRoot", "/kessad", "/srv", "/"},
    // The longest derived path, <home>Bogofilter/bogofilter.cf, must fit in 259.
    {"LongestHomeThatFits", "/" + std::string(233, 'd') + "/kessad", "/",
     "/" + std::string(233, 'd') + "/"},
    {"HomeTooLongIsRefused", "/" + std::string(234, 'd') + "/kessad", "/", ""},
    {"CurrentFolderTooLong", "kessad", long_dir, ""},
    {"ArgumentOverBuffer", std::string(300, 'k'), "/", ""},
    {"EmptyName", "", "/srv", ""},
    {"RelativeCurrentFolder", "kessad", "srv", ""},
    {"NameIsAFolder", "/..", "/", ""},
};

class HomeTable : public testing::TestWithParam<HomeCase> {};

TEST_P(HomeTable, DerivesTheFoldersOrRefuses)
{
    const HomeCase& c = GetParam();
    DaemonFolders f{};
    bool ok = folders_from_program(c.argv0.c_str(), c.cwd.c_str(), &f);
    if (c.home.empty()) {
        EXPECT_FALSE(ok);
        return;
    }
    // Stops here on a refusal, so that the paths are read only after success.
    ASSERT_TRUE(ok);
    // The home ends in a slash, so names are added straight to it, and a home of "/" gives
    // "/Messages" without a doubled slash.
    EXPECT_EQ(std::string(f.home_dir), c.home);
    EXPECT_EQ(std::string(f.log_path), c.home + "kessad.log");
    EXPECT_EQ(std::string(f.messages_dir), c.home + "Messages");
    EXPECT_EQ(std::string(f.spam_dir), c.home + "Messages/SPAM");
    EXPECT_EQ(std::string(f.nonspam_dir), c.home + "Messages/NONSPAM");
    EXPECT_EQ(std::string(f.unsure_dir), c.home + "Messages/UNSURE");
    EXPECT_EQ(std::string(f.wordlist_dir), c.home + "Bogofilter");
    EXPECT_EQ(std::string(f.program_path), c.home + "bogofilter");
    EXPECT_EQ(std::string(f.config_path), c.home + "Bogofilter/bogofilter.cf");
    EXPECT_EQ(std::string(f.daemon_path), c.home + "kessad");
}

INSTANTIATE_TEST_SUITE_P(Homes, HomeTable, testing::ValuesIn(home_cases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vandrel
