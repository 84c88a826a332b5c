/*
 * Builds new word lists from the ledger's lessons in a folder of their own and then renames them
 * over the old ones. Leftovers are cleared first, each lesson is matched with a message, and
 * nothing in use is touched until bogofilter has learnt every batch. The ledger forgets missing
 * lessons only after the new lists are in place. The run relies on the ledger's lock being held
 * throughout.
 */
#include "classifier/retrain.hpp"

#include "classifier/shown_name.hpp"
#include "classifier/word_list_writer.hpp"
#include "common/message_digest.hpp"
#include "platform/file_lock.hpp"
#include "platform/regular_file.hpp"
#include "platform/unique_dir.hpp"
#include "platform/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

// The store holds the lesson's message once this is done: a lesson of an
// older ledger gets it from a copy the ledger names that still has it.
bool find_message(TrainingSession* session, const std::string& digest, const Lesson& lesson)
{
    LessonStore& store = session->store();
    if (store.read(digest))
        return true;
    for (const std::string& name : lesson.copies) {
        const std::string path = session->home().folder + "/" + name;
        // A symbolic link in the place of a filed copy is not followed.
        std::optional<std::string> data = read_regular(path, O_NOFOLLOW);
        bool made = false;
        // The copy may have changed since it was taught, so it counts only when its bytes still
        // give the lesson's digest. Otherwise, or when the store cannot keep it, the next copy is
        // tried.
        if (data && message_digest(*data) == digest && store.keep(digest, *data, path, &made))
            return true;
    }
    return false;
}

// Goes one level deep: a folder inside would stay and make rmdir fail. Failures are not reported,
// and a .retrain- folder that stays behind is tried again by the next retraining.
void remove_folder(const std::string& folder)
{
    UniqueDir listing(opendir(folder.c_str()));
    if (listing) {
        while (const dirent* entry = readdir(listing.get())) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                unlink((folder + "/" + std::string(name)).c_str());
        }
    }
    rmdir(folder.c_str());
}

// What a teacher stopped short (killed, or the machine down) left behind:
// the folders of a retraining and the half-made files of the store. None
// of them is anybody's while we hold the ledger's lock.
void remove_leftovers(const TrainingSession& session)
{
    const std::string& wordlists = session.home().wordlists;
    for (const std::string& folder : {wordlists, session.store().folder()}) {
        // The names are gathered first and removed after the listing is closed, so that the folder
        // does not change while it is read.
        std::vector<std::string> names;
        if (UniqueDir listing{opendir(folder.c_str())}) {
            while (const dirent* entry = readdir(listing.get())) {
                std::string_view name = entry->d_name;
                if (name.starts_with(".retrain-") || name.starts_with(".new-")
                    || name.starts_with(".stage-"))
                    names.emplace_back(name);
            }
        }
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            if (name.starts_with(".retrain-"))
                remove_folder(path);
            else
                unlink(path.c_str());
        }
    }
}

// Puts each file of `aside` in the place of its namesake in `wordlists`,
// holding the namesake's write lock meanwhile, so that no bogofilter is
// reading or writing it. False, with *problem set, on a failure.
bool put_in_place(const std::string& aside, const std::string& wordlists, std::string* problem)
{
    std::vector<std::string> names;
    {
        UniqueDir listing(opendir(aside.c_str()));
        if (!listing) {
            *problem = std::strerror(errno);
            return false;
        }
        while (const dirent* entry = readdir(listing.get())) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
    }
    // Checked before the first rename, so that a build without the main list replaces nothing.
    if (std::find(names.begin(), names.end(), "wordlist.db") == names.end()) {
        *problem = "bogofilter made no wordlist.db";
        return false;
    }
    for (const std::string& name : names) {
        const std::string target = wordlists + "/" + name;
        // A write lock needs a descriptor open for writing. Where no namesake exists yet there is
        // nothing to lock, and the rename simply adds the file. The descriptor lives to the end of
        // the loop's round, which keeps the lock until the rename is done.
        UniqueFd old(open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (old && !lock_whole_file_for_writing(old.get())) {
            *problem = "cannot lock " + shown(target) + ": " + std::strerror(errno);
            return false;
        }
        if (rename((aside + "/" + name).c_str(), target.c_str()) != 0) {
            *problem = "cannot replace " + shown(target) + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Registers the lessons, by the names of their messages in the store, in
// new word lists in `aside`. False, the report saying why, when bogofilter
// fails.
bool build_aside(const TrainingSession& session, const std::string& aside,
                 const std::vector<std::pair<std::string, LessonKind>>& lessons,
                 RetrainCounts* counts, TeachReport* report)
{
    const TrainingHome& home = session.home();
    const WordListWriter writer{home.bogofilter, home.config, aside};
    // The option given to bogofilter holds for a whole batch, so ham and spam can never share one.
    for (LessonKind kind : {LessonKind::ham, LessonKind::spam}) {
        std::vector<std::string> names;
        for (const auto& [digest, of_kind] : lessons) {
            if (of_kind == kind)
                names.push_back(digest);
        }
        const std::string_view option = kind == LessonKind::spam ? learn_spam : learn_ham;
        // The last batch takes what is left: with batches of 100, 250 names would go as 100, 100
        // and 50.
        for (std::size_t start = 0; start < names.size(); start += registration_batch) {
            const auto from = names.begin() + static_cast<std::ptrdiff_t>(start);
            const std::vector<std::string> batch(
                from,
                from
                    + static_cast<std::ptrdiff_t>(
                        std::min(registration_batch, names.size() - start)));
            const int status = register_files(writer, option, session.store().folder(), batch);
            // One failed batch ends the build. The counts of the batches before it go no further,
            // since the caller drops them together with the folder.
            if (status != 0) {
                report->fail("bogofilter " + std::string(option) + " failed (status "
                             + std::to_string(status)
                             + ") while retraining: the word lists are left as they were");
                return false;
            }
            (kind == LessonKind::spam ? counts->spam : counts->ham) +=
                static_cast<int>(batch.size());
            counts->relearnt += static_cast<int>(batch.size());
        }
    }
    return true;
}

}  // namespace

// On a failure the caller's counts have only the number of missing lessons filled in; the others
// are set once the new lists are in place.
bool retrain(TrainingSession* session, bool forget_missing, RetrainCounts* counts,
             TeachReport* report)
{
    remove_leftovers(*session);
    std::vector<std::pair<std::string, LessonKind>> lessons;
    std::vector<std::pair<std::string, LessonKind>> missing;
    // The ledger keys its lessons by the digest's bytes, while the store and the ledger's lines
    // use its text form, hence the conversion.
    for (const auto& [bytes, lesson] : session->ledger().lessons()) {
        const std::string digest = digest_text(bytes);
        if (find_message(session, digest, lesson))
            lessons.emplace_back(digest, lesson.kind);
        else
            missing.emplace_back(digest, lesson.kind);
    }
    // Sorting by digest makes the batches and the warnings come in the same order for the same
    // lessons, however the ledger holds them.
    std::sort(lessons.begin(), lessons.end());
    std::sort(missing.begin(), missing.end());
    counts->missing = static_cast<int>(missing.size());
    for (const auto& [digest, kind] : missing)
        report->warn("no message kept for the " + std::string(kind_word(kind)) + " lesson "
                     + digest);
    // With 3 of 10 messages missing this stops at "3 of 10 lessons", after a warning for each of
    // the three; with forget_missing the other seven are learnt.
    if (!missing.empty() && !forget_missing) {
        report->fail(std::to_string(missing.size()) + " of "
                     + std::to_string(missing.size() + lessons.size())
                     + " lessons have no message kept: the word lists are left as they were. "
                       "Teach those messages again (their messages are kept then) and retrain, "
                       "or retrain with --forget-missing to build the word lists without them");
        return false;
    }

    // Also reached when every message is missing and forget_missing is set. The ledger then
    // forgets nothing, as its lines are written only further down.
    if (lessons.empty()) {
        report->fail("the ledger holds no lesson to retrain from: the word lists are left as "
                     "they were");
        return false;
    }

    const TrainingHome& home = session->home();
    // Made inside the word list folder so that each later rename stays on one file system, and
    // with the prefix by which remove_leftovers knows it after a run cut short.
    std::string aside = home.wordlists + "/.retrain-XXXXXX";
    if (!mkdtemp(aside.data())) {
        report->fail("cannot make a folder in " + shown(home.wordlists) + ": "
                     + std::strerror(errno));
        return false;
    }
    // Counted apart from the caller's counts, so that a build that fails halfway does not show
    // lessons as relearnt.
    RetrainCounts built;
    if (!build_aside(*session, aside, lessons, &built, report)) {
        remove_folder(aside);
        return false;
    }
    std::string problem;
    const bool replaced = put_in_place(aside, home.wordlists, &problem);
    // Needed on both outcomes: after a failure files may still lie in it, and after a success the
    // emptied folder remains.
    remove_folder(aside);
    if (!replaced) {
        report->fail("cannot put the new word lists in place: " + problem);
        return false;
    }
    // The missing count was made before the build, so it is carried over before the whole struct
    // is overwritten.
    built.missing = counts->missing;
    *counts = built;
    // A line that has a digest but no kind is what makes the ledger forget a lesson. The list is
    // empty when nothing was missing.
    std::vector<LedgerLine> forgotten;
    for (const auto& [digest, kind] : missing)
        forgotten.push_back({digest, std::nullopt, {}, {}, {}});
    // A failure here is reported, yet the result stays true, because the word lists have been
    // replaced by then.
    if (!session->record(forgotten))
        report->fail("cannot write " + shown(session->ledger_path()) + ": " + std::strerror(errno));
    return true;
}

}  // namespace vandrel
