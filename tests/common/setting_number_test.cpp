// The one rule every number set in the environment is read by.
#include "common/setting_number.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vandrel {
namespace {

// Unset and empty text both give the default without a fault, while refused text gives the default
// together with a reason. Signs, blanks, units, hex and exponents are all refused, and so is a
// number too long for 64 bits, which must not wrap round into the range.
TEST(SettingNumber, DigitsAloneWithinTheRangeElseTheDefaultAndWhy)
{
    const NumberSetting seconds{"X_SECONDS", "seconds", 1, 86400, 600};
    // Minimum and default are both 0 here, so a returned 0 may be a setting of "0" or a refusal;
    // only the fault tells them apart.
    const NumberSetting days{"X_DAYS", "days", 0, 36500, 0};
    const std::string seconds_fault = "no whole number of seconds from 1 to 86400";
    // With a minimum of 0 the wording names just the upper bound, where the seconds above name
    // both.
    const std::string days_fault = "no whole number of days up to 36500";
    const struct {
        const NumberSetting& setting;
        const char* text;
        long long value;
        std::string fault;
    } cases[] = {
        {seconds, nullptr, 600, ""},
        {seconds, "", 600, ""},
        {seconds, "1", 1, ""},
        {seconds, "86400", 86400, ""},
        {seconds, "0", 600, seconds_fault},
        {seconds, "86401", 600, seconds_fault},
        {seconds, "-5", 600, seconds_fault},
        {seconds, "+5", 600, seconds_fault},
        {seconds, " 5", 600, seconds_fault},
        {seconds, "5 ", 600, seconds_fault},
        {seconds, "5s", 600, seconds_fault},
        {seconds, "0x10", 600, seconds_fault},
        {seconds, "99999999999999999999999", 600, seconds_fault},
        {days, nullptr, 0, ""},
        {days, "", 0, ""},
        {days, "0", 0, ""},
        {days, "30", 30, ""},
        {days, "36500", 36500, ""},
        {days, "36501", 0, days_fault},
        {days, "-3", 0, days_fault},
        {days, "7 days", 0, days_fault},
        {days, "1e3", 0, days_fault},
    };
    for (const auto& c : cases) {
        // A new string for each row, so that a fault from the row before cannot pass for this
        // one's.
        std::string fault;
        EXPECT_EQ(read_setting(c.setting, c.text, &fault), c.value)
            << (c.text ? c.text : "(unset)");
        EXPECT_EQ(fault, c.fault) << (c.text ? c.text : "(unset)");
    }
    // Looked up by its name.
    const std::map<std::string, std::string> environment{{"X_SECONDS", "42"}};
    std::string fault;
    // This form takes a lookup in place of the text; a null pointer from it means unset. The
    // pointer it returns points into the map, which outlives the call.
    EXPECT_EQ(read_setting(
                  seconds,
                  [&](const char* name) {
                      auto found = environment.find(name);
                      return found == environment.end() ? nullptr : found->second.c_str();
                  },
                  &fault),
              42);
    EXPECT_EQ(fault, "");
}

}  // namespace
}  // namespace vandrel
