// The classifier program the daemon runs: it keeps the daemon's classifier
// contract and leaves the classifying to the real bogofilter found on PATH.
//
//   bogofilter -b3p -c CONFIG      (BOGOFILTER_DIR names the word lists)
//
// One path per line on standard input (CR LF or LF). For each: a first
// answer of exactly the path's length plus 1 bytes, which announces the
// length of the rest when the path is long enough to hold it, then the
// message with our verdict header, or, when it cannot be classified, a
// short note without any verdict header, padded to the file's size. Ends
// with status 0 when its input ends, and on SIGINT.
#include "classifier/bridge_answer.hpp"
#include "classifier/bulk_classifier.hpp"
#include "classifier/message_file.hpp"
#include "classifier/tagging.hpp"
#include "common/first_answer.hpp"
#include "platform/executable.hpp"
#include "platform/read_all.hpp"
#include "platform/write_all.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

using namespace vandrel;

// How long the real bogofilter may sit idle before it is ended. While it
// runs it holds its word lists, and training has to wait; messages that
// come in a burst (one mail session) still share one process.
constexpr int idle_ms = 1000;

// A path line longer than this cannot name a file; only its length counts.
constexpr std::size_t max_path_line = 8192;

// Set in the real bogofilter's environment: a bridge that finds it was
// started by a bridge refuses to go on, rather than start itself forever.
constexpr const char* nesting_marker = "VANDREL_BRIDGE_PARENT";

struct InputLine {
    std::string text;        // the line without its CR LF (at most max_path_line bytes)
    std::size_t length = 0;  // the line's full length without its CR LF
};

class LineReader {
public:
    // Next line from fd 0; nullopt at the end of input. When `timeout_ms` is
    // not negative and no byte comes for that long, returns with *idle set.
    std::optional<InputLine> next(int timeout_ms, bool* idle)
    {
        *idle = false;
        while (true) {
            std::size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                take(lf);
                buffer_.erase(0, lf + 1);
                return finish();
            }
            take(buffer_.size());
            buffer_.clear();

            if (timeout_ms >= 0) {
                pollfd in{0, POLLIN, 0};
                int ready = ::poll(&in, 1, timeout_ms);
                if (ready == 0) {
                    *idle = true;
                    return std::nullopt;
                }
            }
            char chunk[4096];
            ssize_t n = read_some(0, chunk, sizeof chunk);
            if (n <= 0) {
                if (current_.length == 0 && !started_)
                    return std::nullopt;
                return finish();  // a last line without its line end
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
            started_ = true;
        }
    }

private:
    void take(std::size_t count)
    {
        std::size_t room =
            max_path_line > current_.text.size() ? max_path_line - current_.text.size() : 0;
        current_.text.append(buffer_, 0, count < room ? count : room);
        current_.length += count;
        if (count > 0)
            started_ = true;
    }

    InputLine finish()
    {
        InputLine line = std::move(current_);
        current_ = {};
        started_ = false;
        // Only the last CR is the line end's; the daemon sends CR LF.
        if (line.length > 0 && line.length <= max_path_line && line.text.back() == '\r') {
            line.text.pop_back();
            --line.length;
        } else if (line.length > max_path_line) {
            --line.length;  // counted, not kept: assume the CR LF form
        }
        return line;
    }

    std::string buffer_;
    InputLine current_;
    bool started_ = false;
};

[[noreturn]] void fail_usage(const char* why)
{
    std::fprintf(stderr,
                 "bogofilter (vandrel bridge): %s\n"
                 "usage: bogofilter -b3p -c CONFIG   (BOGOFILTER_DIR names the word lists)\n",
                 why);
    std::exit(3);
}

}  // namespace

// The running real bogofilter, for the interrupt handler; 0 when none.
volatile sig_atomic_t running_child = 0;

// SIGINT ends the bridge as the end of its input does, with status 0: the
// daemon's stop closes our input and interrupts us at once, and either may
// come first. The real bogofilter is told to end as well: it may be stuck,
// which is often why the daemon stops us, and must not hold its word lists.
extern "C" void end_on_interrupt(int)
{
    if (running_child > 0)
        ::kill(static_cast<pid_t>(running_child), SIGTERM);
    ::_exit(0);
}

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, end_on_interrupt);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);

    // Checked first: what a bridge passes to "bogofilter" is not our command line.
    if (std::getenv(nesting_marker) != nullptr) {
        std::fprintf(stderr,
                     "bogofilter (vandrel bridge): the bogofilter on PATH is another "
                     "copy of this bridge; install the real bogofilter\n");
        return 3;
    }

    std::optional<std::string> config;
    bool bulk = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version") {
            std::printf("bogofilter (vandrel bridge) version %s\n", VANDREL_VERSION);
            return 0;
        }
        if (arg == "-b3p")
            bulk = true;
        else if (arg == "-c" && i + 1 < argc)
            config = argv[++i];
        else
            fail_usage("unexpected argument");
    }
    if (!bulk || !config)
        fail_usage("needs -b3p and -c CONFIG");

    const char* path_variable = std::getenv("PATH");
    // Never the bridge itself, which may be on PATH under that name too.
    std::optional<std::string> real =
        find_on_path("bogofilter", path_variable ? path_variable : "/usr/local/bin:/usr/bin:/bin",
                     "/proc/self/exe");
    if (!real) {
        std::fprintf(stderr, "bogofilter (vandrel bridge): no real bogofilter on PATH\n");
        return 3;
    }
    ::setenv(nesting_marker, std::to_string(::getpid()).c_str(), 1);

    BulkSettings settings{*real, *config, std::nullopt};
    if (const char* dir = std::getenv("BOGOFILTER_DIR"); dir && *dir)
        settings.wordlist_dir = dir;
    BulkClassifier classifier(std::move(settings));
    classifier.announce_pid_in(&running_child);

    LineReader input;
    while (true) {
        bool idle = false;
        std::optional<InputLine> line = input.next(classifier.running() ? idle_ms : -1, &idle);
        if (idle) {
            classifier.stop();
            continue;
        }
        if (!line)
            break;

        MessageFile file;
        if (line->length > max_path_line)
            file.problem = "path too long";
        else
            file = open_message_file(line->text);
        TaggedAnswer tagged;
        if (file.problem.empty()) {
            std::string problem;
            std::optional<BogofilterVerdict> verdict = classifier.classify(line->text, &problem);
            if (!verdict)
                file.problem = problem;
            else
                (void)plan_tagged_answer(&file, verdict_header(*verdict), &tagged);
        }
        const bool classified = file.problem.empty();
        NoteAnswer note;
        if (!classified)
            note = note_answer(line->text, file.problem, file.fd ? file.size : file.size_seen);

        // The first answer announces the length of the rest where the path
        // leaves room for it; else it is the path, cut or made up to length.
        std::optional<std::string> first_answer =
            announcing_first_answer(line->length, classified ? tagged.length : note.length);
        if (!first_answer) {
            first_answer = line->text;
            first_answer->resize(line->length, '.');
            *first_answer += '\n';
        }
        if (classified && !write_tagged_answer(1, *first_answer, file, tagged, &file.problem))
            return 3;
        if (!classified && !write_note_answer(1, *first_answer, note))
            return 3;
        if (!file.problem.empty())
            std::fprintf(stderr, "bogofilter (vandrel bridge): %s: %s\n",
                         printable(line->text).c_str(), printable(file.problem).c_str());
    }
    classifier.stop();
    return 0;
}
