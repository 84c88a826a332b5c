#include "classifier/bulk_classifier.hpp"

#include "classifier/verdict_line.hpp"
#include "platform/child_wait.hpp"
#include "platform/pipe.hpp"
#include "platform/read_all.hpp"
#include "platform/spawn.hpp"
#include "platform/write_all.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace vandrel {

namespace {

// A verdict line is some twenty bytes; anything much longer is not one.
constexpr std::size_t max_answer_line = 256;

// How long bogofilter may take to end once its input is closed before it
// is killed.
constexpr int stop_grace_ms = 1000;

}  // namespace

bool BulkClassifier::start(std::string* error)
{
    PipeEnds input;
    PipeEnds output;
    if (!make_pipe(input, 0) || !make_pipe(output, 0)) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }

    // The tags and formats are forced here so that whatever the
    // configuration file says, the verdict words are the ones the daemon
    // knows and the line parses.
    std::vector<std::string> argv{settings_.program, "-C", "-c", settings_.config_path};
    if (settings_.wordlist_dir) {
        argv.push_back("-d");
        argv.push_back(*settings_.wordlist_dir);
    }
    argv.insert(argv.end(),
                {"-b", "-t", "--terse-format=" + std::string(terse_format),
                 "--spamicity-tags=Yes, No, Unsure", "--spamicity-formats=%0.6f, %0.6f, %0.6f"});

    SpawnOptions options;
    options.fds = {{input.read_end.get(), 0}, {output.write_end.get(), 1}};
    // Between the child's birth and its pid in the slot, an interrupt would
    // miss it: hold SIGINT back until the slot is filled (the child starts
    // with no signal blocked).
    sigset_t interrupt;
    sigset_t before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &before);
    int spawn_error = 0;
    pid_t pid = spawn_program(settings_.program, argv, options, &spawn_error);
    if (pid > 0 && pid_slot_)
        *pid_slot_ = pid;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        *error = "cannot start " + settings_.program + ": " + std::strerror(spawn_error);
        return false;
    }
    ++starts_;
    pid_ = pid;
    to_child_ = std::move(input.write_end);
    from_child_ = std::move(output.read_end);
    pending_.clear();
    return true;
}

void BulkClassifier::stop()
{
    if (pid_ <= 0)
        return;
    if (pid_slot_)
        *pid_slot_ = 0;
    to_child_.reset();
    from_child_.reset();
    if (wait_for_child(pid_, stop_grace_ms) == ChildWait::running) {
        ::kill(pid_, SIGKILL);
        (void)wait_for_child(pid_, -1);
    }
    pid_ = -1;
}

std::optional<std::string> BulkClassifier::read_line(std::string* error)
{
    while (true) {
        std::size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            return line;
        }
        if (pending_.size() > max_answer_line) {
            *error = "bogofilter gave an answer line that is too long";
            return std::nullopt;
        }
        char buffer[512];
        ssize_t n = read_some(from_child_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            *error = "bogofilter ended without a verdict";
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<BogofilterVerdict> BulkClassifier::classify(const std::string& path,
                                                          std::string* error)
{
    // A bogofilter that ended since the last message (killed, or out of
    // memory) is not this message's fault: try once more with a fresh one.
    // Its end shows in the exchange itself (its input refused, its output
    // ended), which reaps it: nobody asks before each message. A fresh one
    // that fails is not tried again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = pid_ <= 0;
        if (fresh && !start(error))
            return std::nullopt;

        bool ended = false;
        std::optional<BogofilterVerdict> verdict = exchange(path, &ended, error);
        if (verdict || fresh || !ended)
            return verdict;
    }
    return std::nullopt;
}

std::optional<BogofilterVerdict> BulkClassifier::exchange(const std::string& path, bool* ended,
                                                          std::string* error)
{
    std::string request = path + "\n";
    if (!write_all(to_child_.get(), request)) {
        *error = "bogofilter does not take its input";
        *ended = true;
        stop();
        return std::nullopt;
    }
    std::optional<std::string> line = read_line(error);
    if (!line) {
        *ended = true;
        stop();
        return std::nullopt;
    }
    std::optional<BogofilterVerdict> verdict = parse_verdict_line(*line);
    // One line per path keeps us in step with bogofilter; a line we cannot
    // read, or one more than we asked for, means we no longer are.
    if (!verdict || !pending_.empty()) {
        *error = "bogofilter gave an answer out of format";
        stop();
        return std::nullopt;
    }
    return verdict;
}

}  // namespace vandrel
