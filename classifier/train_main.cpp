// vandrel-train: teaches Vandrel's classifier what is spam and what is not.
#include "classifier/mail_reading.hpp"
#include "classifier/moved_copy.hpp"
#include "classifier/retrain.hpp"
#include "classifier/shown_name.hpp"
#include "classifier/teach.hpp"
#include "classifier/training_home.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace vandrel;

constexpr std::string_view usage =
    "usage: vandrel-train [--home HOME] spam PATH...\n"
    "       vandrel-train [--home HOME] ham PATH...\n"
    "       vandrel-train [--home HOME] --retrain [--forget-missing]\n";

constexpr std::string_view help = R"(

Each PATH is a message file, an mbox file (one that opens with a "From "
line: every message in it counts), a Maildir (its cur/ and new/ are read)
or a folder holding any of these. A file that is not a mail message (its
first lines are no header block) is refused with the reason and not
learnt, and a folder that holds no mail message is an error. Messages are
registered in the word lists of HOME/Bogofilter with the real bogofilter
and HOME/Bogofilter/bogofilter.cf, all of one run in bulk.

HOME is, in this order: the folder --home names; $VANDREL_HOME; the folder
this command lies in when it is a home (it holds Bogofilter/bogofilter.cf);
else ${XDG_DATA_HOME:-~/.local/share}/vandrel, the home an installed ruvane
uses. The last two are made on first use (0700); the per-user one is made
0700 again when it is open to other users.

A message is one lesson however it is given: the copy the daemon filed
under HOME/Messages, the copy a mail client received (our X-Bogosity
header is taken out and the verdict fields the bridge renamed are named
back, so that the message learnt is the one the server sent), or a copy a
client changed further, which is known by its Message-ID and body. A
message learnt before as the other kind is corrected (its old
registration is taken back); one learnt before as the same kind is left
alone. A copy filed under HOME/Messages outside the folder of the kind you
name (SPAM for spam, NONSPAM for ham) is moved there, and is found by its
old name afterwards.

What was learnt is kept in HOME/Bogofilter/vandrel-trained, one line per
lesson: the SHA-256 digest of the message and its kind, the copy's path
below HOME when it was taught from a copy under Messages/ (the daemon
never removes the copies named there when it expires old ones), and what
the message is known by. The message of each lesson is kept in
HOME/Bogofilter/lessons.

--retrain builds the word lists anew from those lessons alone, with
bogofilter.cf as it is now: after a change of configuration, say. It
reports the lessons relearnt and any whose message is missing, and then
leaves the word lists as they were, unless --forget-missing is given too.

Exit status: 0 when everything was done, 1 when something failed or was
refused, 2 for a wrong command line.
)";

// Status 2 is kept for a wrong command line. Because this never returns, main can go on after a
// check as if it had passed: by the time it reads *kind, a kind is there.
[[noreturn]] void fail_usage(const char* text)
{
    std::fprintf(stderr, "vandrel-train: %s\n%.*s", text, static_cast<int>(usage.size()),
                 usage.data());
    std::exit(2);
}

void say(std::string_view line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

void complain(std::string_view line)
{
    // stdout is buffered when it goes to a file or pipe; without the flush, a problem on stderr
    // could show up ahead of lines reported before it.
    std::fflush(stdout);
    std::fprintf(stderr, "vandrel-train: %.*s\n", static_cast<int>(line.size()), line.data());
}

// stat follows links, so a dangling link counts as missing, and so does a path whose folder may
// not be searched; run_teaching then looks either up as a moved copy.
bool exists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Gathers the messages of all paths before the single call of teach, so that they are learnt
// together. An unknown path is counted as failed and the remaining ones are still taught.
int run_teaching(TrainingSession* session, LessonKind kind, const std::vector<std::string>& paths,
                 TeachReport* report)
{
    std::vector<GivenMessage> messages;
    for (const std::string& path : paths) {
        if (exists(path)) {
            read_messages(path, &messages, report);
            continue;
        }
        GivenMessage moved;
        // A path that does not exist may be the former name of a filed copy. When found, the copy
        // joins the other messages under its present place; for gone nothing is added here,
        // neither message nor failure, the lookup having been given the report itself.
        switch (find_moved_copy(*session, path, &moved, report)) {
        case MovedLookup::found:
            messages.push_back(std::move(moved));
            break;
        case MovedLookup::unknown:
            report->fail(shown(path) + ": no such file or folder");
            break;
        case MovedLookup::gone:
            break;
        }
    }
    teach(session, kind, messages, report);
    const TeachCounts& c = report->counts;
    std::printf("%d learnt, %d corrected, %d already known, %d moved, %d failed, %d refused\n",
                c.learnt, c.corrected, c.known, c.moved, c.failed, c.refused);
    // Refusals weigh as much as failures: 5 learnt and 1 refused gives 1. Lessons already known do
    // not count, so teaching the same messages twice can still end with 0.
    return c.failed || c.refused ? 1 : 0;
}

int run_retraining(TrainingSession* session, bool forget_missing, TeachReport* report)
{
    RetrainCounts counts;
    const bool replaced = retrain(session, forget_missing, &counts, report);
    // The ending depends on both values: lists replaced with 2 missing reads "2 missing,
    // forgotten: the word lists are built anew", with none missing "0 missing: the word lists are
    // built anew". When retrain replaced nothing, the number missing does not change the ending.
    std::printf("%d relearnt (%d ham, %d spam), %d missing%s\n", counts.relearnt, counts.ham,
                counts.spam, counts.missing,
                replaced ? counts.missing ? ", forgotten: the word lists are built anew"
                                          : ": the word lists are built anew"
                         : ": the word lists are left as they were");
    // Success takes three things: new lists in place, no failure reported on the way, and no
    // missing message unless forgetting was asked for. So 2 missing can give 0 with
    // --forget-missing.
    return replaced && report->counts.failed == 0 && (counts.missing == 0 || forget_missing) ? 0
                                                                                             : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Recognised as the first argument only: after --home HOME, a lone --help is read as a lesson
    // word and ends in the usage error.
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        std::printf("vandrel-train: teach Vandrel's classifier what is spam and what is not.\n\n"
                    "%.*s%.*s",
                    static_cast<int>(usage.size()), usage.data(), static_cast<int>(help.size()),
                    help.data());
        return 0;
    }
    if (!args.empty() && args[0] == "--version") {
        std::printf("vandrel-train version %s\n", VANDREL_VERSION);
        return 0;
    }
    std::optional<std::string> given;
    if (!args.empty() && args[0] == "--home") {
        if (args.size() < 2)
            fail_usage("--home needs a folder");
        given = args[1];
        // Both words are dropped so that the code below finds the same layout with or without
        // --home: "--home /h spam a b" becomes "spam a b", with the kind in args[0].
        args.erase(args.begin(), args.begin() + 2);
    }
    const bool retraining = !args.empty() && args[0] == "--retrain";
    bool forget_missing = false;
    std::optional<LessonKind> kind;
    if (retraining) {
        forget_missing = args.size() == 2 && args[1] == "--forget-missing";
        // "--retrain x" has two words but not the flag, so it is turned down here rather than
        // having its extra word ignored.
        if (args.size() > 2 || (args.size() == 2 && !forget_missing))
            fail_usage("--retrain takes no message or folder, only --forget-missing");
    } else {
        // A kind without a path is as wrong as an unknown kind: "spam" alone leaves `kind` empty
        // and meets the same message.
        if (args.size() >= 2)
            kind = kind_from_word(args[0]);
        if (!kind)
            fail_usage("say spam or ham, then at least one message or folder");
    }

    const std::string own = own_folder();
    TrainingHome home;
    home.folder = choose_home(given, own);
    home.wordlists = home.folder + "/Bogofilter";
    home.config = home.wordlists + "/bogofilter.cf";
    // choose_home can return a folder that is no home, as when --home names a wrong one or no
    // shipped configuration was found, so this is checked before the session takes its lock.
    if (!is_home(home.folder)) {
        complain(shown(home.folder) + " is not a Vandrel home folder (no " + shown(home.config)
                 + ")");
        return 1;
    }
    std::optional<std::string> bogofilter = real_bogofilter(home.folder);
    if (!bogofilter) {
        complain("no bogofilter on PATH (apt-get install bogofilter)");
        return 1;
    }
    home.bogofilter = *bogofilter;

    TeachReport report;
    report.on_done = say;
    report.on_problem = complain;
    TrainingSession session(std::move(home));
    std::string problem;
    if (!session.open(&problem)) {
        complain(problem);
        return 1;
    }
    if (retraining)
        return run_retraining(&session, forget_missing, &report);
    return run_teaching(&session, *kind, std::vector<std::string>(args.begin() + 1, args.end()),
                        &report);
}
