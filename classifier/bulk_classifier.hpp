// One long-lived real bogofilter in bulk mode: paths in, one terse verdict
// line per path out.
#pragma once

#include "classifier/tagging.hpp"
#include "platform/unique_fd.hpp"

#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vandrel {

struct BulkSettings {
    std::string program;                      // the real bogofilter
    std::string config_path;                  // its configuration file
    std::optional<std::string> wordlist_dir;  // -d, when known
};

class BulkClassifier {
public:
    explicit BulkClassifier(BulkSettings settings) : settings_(std::move(settings)) {}
    ~BulkClassifier() { stop(); }
    BulkClassifier(const BulkClassifier&) = delete;
    BulkClassifier& operator=(const BulkClassifier&) = delete;

    // Classifies the regular file at `path`, starting bogofilter when none
    // runs. Returns nullopt, with the reason in *error, when it cannot be
    // started, ends, or answers out of format; it is then stopped, and the
    // next call starts a new one.
    std::optional<BogofilterVerdict> classify(const std::string& path, std::string* error);

    bool running() const { return pid_ > 0; }

    // Keeps *slot equal to the running bogofilter's pid (0 when none), for a
    // signal handler that must end it.
    void announce_pid_in(volatile sig_atomic_t* slot) { pid_slot_ = slot; }

    // Ends the running bogofilter: closes its input and reaps it, killing it
    // when it does not end within a second. Its word lists are then free
    // for training.
    void stop();

    // Number of bogofilter processes started so far.
    unsigned starts() const { return starts_; }

private:
    bool start(std::string* error);
    std::optional<std::string> read_line(std::string* error);
    // One path out, one verdict line in; *ended when bogofilter is gone.
    std::optional<BogofilterVerdict> exchange(const std::string& path, bool* ended,
                                              std::string* error);

    BulkSettings settings_;
    pid_t pid_ = -1;
    UniqueFd to_child_;
    UniqueFd from_child_;
    std::string pending_;
    unsigned starts_ = 0;
    volatile sig_atomic_t* pid_slot_ = nullptr;
};

}  // namespace vandrel
