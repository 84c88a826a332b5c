/*
 * Builds the daemon's settings from its environment, starting from the defaults in DaemonSettings.
 * Each NumberSetting carries a name, a unit, a range and the current default as its fallback; take
 * reads it and adds a line to the caller's list when the value is bad. Nothing here fails or stops
 * early, so one bad setting does not keep the others from being read.
 */
#include "daemon/daemon_settings.hpp"

#include "daemon/retention.hpp"
#include "platform/processors.hpp"

#include <algorithm>

namespace vandrel {

int default_classifiers()
{
    return std::min(usable_processors(), 4);
}

DaemonSettings read_daemon_settings(const Environment& environment,
                                    std::vector<std::string>* troubles)
{
    DaemonSettings settings;
    // A setting's value; a bad one is told with what is used in its place.
    auto take = [&](const NumberSetting& setting, const std::string& instead) {
        // An empty reason after the read means there is nothing to report; the value returned is
        // used in both cases.
        std::string why;
        const long long value = read_setting(setting, environment, &why);
        if (!why.empty())
            troubles->push_back(std::string(setting.name) + " is " + why + ": " + instead);
        return value;
    };
    auto ms_used = [](long long ms) { return std::to_string(ms) + " is used"; };

    // The fallback is taken from the field before the field is overwritten, and the message quotes
    // that same number, so the two cannot differ. The upper bound of 86400000 fits an int, which
    // the cast relies on.
    const NumberSetting idle{"KESSAD_IDLE_MS", "milliseconds", 1, 86400000, settings.idle_ms};
    settings.idle_ms = static_cast<int>(take(idle, ms_used(idle.otherwise)));
    const NumberSetting quiet{"KESSAD_QUIET_MS", "milliseconds", 1, 600000,
                              settings.collect.quiet_ms};
    settings.collect.quiet_ms = static_cast<int>(take(quiet, ms_used(quiet.otherwise)));
    const NumberSetting stall{"KESSAD_STALL_MS", "milliseconds", 1, 600000,
                              settings.collect.stall_ms};
    settings.collect.stall_ms = static_cast<int>(take(stall, ms_used(stall.otherwise)));
    const NumberSetting classifiers{"KESSAD_CLASSIFIERS", "classifiers", 1, 64,
                                    settings.classifiers};
    settings.classifiers =
        static_cast<int>(take(classifiers, std::to_string(classifiers.otherwise) + " are used"));
    // Here 0 is both the lowest value allowed and the fallback, so a mistyped number of days keeps
    // every copy instead of setting an age limit.
    const NumberSetting keep{"VANDREL_KEEP_DAYS", "days", 0, retention_max_days, 0};
    settings.keep_days = static_cast<int>(take(keep, "every filed copy is kept"));
    return settings;
}

}  // namespace vandrel
