// The daemon's settings in its environment, each read once, by main, by the
// rule of every setting (setting_number.hpp): how long the daemon stays
// without any proxy, the bounds on the classifier's answers, how many
// classifiers may work side by side, and how long filed copies are kept. A bad one is logged and
// its default used, as the daemon does with every trouble.
#pragma once

#include "common/limits.hpp"
#include "common/setting_number.hpp"
#include "daemon/collect_output.hpp"

#include <string>
#include <vector>

namespace vandrel {

// The processors we may run on, at most 4.
int default_classifiers();

struct DaemonSettings {
    // KESSAD_IDLE_MS: the daemon ends after this long without any proxy.
    int idle_ms = static_cast<int>(daemon_idle_time.count());
    // KESSAD_QUIET_MS and KESSAD_STALL_MS: the quiet period and the stall
    // bound of collecting an answer.
    CollectLimits collect = collect_limits();
    // VANDREL_KEEP_DAYS: filed copies are kept this many days; 0 keeps
    // every copy.
    int keep_days = 0;
    // KESSAD_CLASSIFIERS: how many classifiers that announce their answers'
    // length may work side by side; by default the processors we may run
    // on, at most 4 (the figures in the README's Speed section).
    int classifiers = default_classifiers();
};

// Reads every setting from `environment`. For each bad one a line is added
// to *troubles saying what it is and what is used instead ("KESSAD_STALL_MS
// is no whole number of milliseconds from 1 to 600000: 30000 is used").
DaemonSettings read_daemon_settings(const Environment& environment,
                                    std::vector<std::string>* troubles);

}  // namespace vandrel
