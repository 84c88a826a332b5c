/*
 * Turns the text of a setting into a number within its bounds, or into the default with the reason
 * in *fault. The form that takes an environment only looks the text up and hands it on. A fault
 * must be given: it is written without a null test.
 */
#include "common/setting_number.hpp"

namespace vandrel {

namespace {

std::string why_not(const NumberSetting& setting)
{
    std::string why = "no whole number";
    if (setting.unit && *setting.unit)
        why += std::string(" of ") + setting.unit;
    if (setting.least == 0)
        return why + " up to " + std::to_string(setting.most);
    return why + " from " + std::to_string(setting.least) + " to " + std::to_string(setting.most);
}

}  // namespace

long long read_setting(const NumberSetting& setting, const char* text, std::string* fault)
{
    if (!text || !*text)
        return setting.otherwise;
    long long value = 0;
    // With a most of 100, "250" is refused at its last digit, as 25 * 10 + 0 is too large. Signs
    // and blanks are refused too, while "007" reads as 7.
    for (const char* c = text; *c; ++c) {
        // Digit by digit, never past `most` (far below the type's limit),
        // so that no run of digits can overflow.
        if (*c < '0' || *c > '9' || value * 10 + (*c - '0') > setting.most) {
            *fault = why_not(setting);
            return setting.otherwise;
        }
        value = value * 10 + (*c - '0');
    }
    // Only the whole number can be held against the least: the first digits of a good one may lie
    // below it.
    if (value < setting.least) {
        *fault = why_not(setting);
        return setting.otherwise;
    }
    return value;
}

long long read_setting(const NumberSetting& setting, const Environment& environment,
                       std::string* fault)
{
    return read_setting(setting, environment(setting.name), fault);
}

}  // namespace vandrel
