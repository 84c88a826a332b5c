// The daemon's settings: each read by the one rule, a bad one said in words
// and its default kept.
#include "daemon/daemon_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vandrel {
namespace {

// Makes an environment out of a table. The map is captured by value because callers pass a
// temporary: the pointers handed out point into the lambda's own copy, not into the caller's map.
// A name not in the table gives null, as an unset variable does.
Environment table(const std::map<std::string, std::string>& values)
{
    return [values](const char* name) -> const char* {
        auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
    };
}

TEST(DaemonSettings, EachIsReadOnceByTheRuleAndABadOneKeepsItsDefault)
{
    // One list serves all three reads. It is checked to be empty after the first two, so what it
    // holds at the end comes from the third.
    std::vector<std::string> troubles;
    const DaemonSettings defaults = read_daemon_settings(table({}), &troubles);
    EXPECT_TRUE(troubles.empty());
    EXPECT_EQ(defaults.idle_ms, 30000);
    EXPECT_EQ(defaults.collect.quiet_ms, 300);
    EXPECT_EQ(defaults.collect.stall_ms, 30000);
    EXPECT_EQ(defaults.keep_days, 0);
    // The default number of classifiers is asked for, not written down here; the test only holds
    // it to the range from 1 to 4.
    EXPECT_EQ(defaults.classifiers, default_classifiers());
    EXPECT_GE(defaults.classifiers, 1);
    EXPECT_LE(defaults.classifiers, 4);

    const DaemonSettings set = read_daemon_settings(table({{"KESSAD_IDLE_MS", "500"},
                                                           {"KESSAD_QUIET_MS", "20"},
                                                           {"KESSAD_STALL_MS", "1500"},
                                                           {"KESSAD_CLASSIFIERS", "12"},
                                                           {"VANDREL_KEEP_DAYS", "180"}}),
                                                    &troubles);
    EXPECT_TRUE(troubles.empty());
    EXPECT_EQ(set.idle_ms, 500);
    EXPECT_EQ(set.collect.quiet_ms, 20);
    EXPECT_EQ(set.collect.stall_ms, 1500);
    EXPECT_EQ(set.keep_days, 180);
    // A set number may go past the highest default: 12 is taken, as the bound for a setting is 64.
    EXPECT_EQ(set.classifiers, 12);

    // The values fail in different ways: 0 is below the minimum, 600001 is one past the maximum,
    // and "fast" and "a week" are no numbers. One bad setting must not stop the others from being
    // read.
    const DaemonSettings bad = read_daemon_settings(table({{"KESSAD_IDLE_MS", "0"},
                                                           {"KESSAD_QUIET_MS", "fast"},
                                                           {"KESSAD_STALL_MS", "600001"},
                                                           {"KESSAD_CLASSIFIERS", "0"},
                                                           {"VANDREL_KEEP_DAYS", "a week"}}),
                                                    &troubles);
    EXPECT_EQ(bad.idle_ms, defaults.idle_ms);
    EXPECT_EQ(bad.collect.quiet_ms, defaults.collect.quiet_ms);
    EXPECT_EQ(bad.collect.stall_ms, defaults.collect.stall_ms);
    EXPECT_EQ(bad.keep_days, 0);
    EXPECT_EQ(bad.classifiers, defaults.classifiers);
    // The texts and their order are both compared. Each names the variable, its range and what is
    // used instead; for the days kept, the default 0 is put into words, as it means that nothing
    // is thrown away for its age.
    EXPECT_EQ(
        troubles,
        (std::vector<std::string>{
            "KESSAD_IDLE_MS is no whole number of milliseconds from 1 to 86400000: 30000 is "
            "used",
            "KESSAD_QUIET_MS is no whole number of milliseconds from 1 to 600000: 300 is used",
            "KESSAD_STALL_MS is no whole number of milliseconds from 1 to 600000: 30000 is "
            "used",
            "KESSAD_CLASSIFIERS is no whole number of classifiers from 1 to 64: "
                + std::to_string(defaults.classifiers) + " are used",
            "VANDREL_KEEP_DAYS is no whole number of days up to 36500: every filed copy is "
            "kept"}));
}

}  // namespace
}  // namespace vandrel
