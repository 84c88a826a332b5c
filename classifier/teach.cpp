/*
 * Teaches a set of messages as one kind. Each message is first tied to a lesson, by its digest or
 * else by its key, and marked as known, new or to be corrected; then bogofilter learns the new
 * ones and the corrections in batches from files in the store's folder, and the ledger is written
 * after each batch. Filed copies are moved last. Decisions made earlier in the run count like
 * ledger entries, so a message given twice is not registered twice.
 */
#include "classifier/teach.hpp"

#include "classifier/client_copy.hpp"
#include "classifier/filed_copy.hpp"
#include "classifier/lesson_key.hpp"
#include "classifier/shown_name.hpp"
#include "classifier/word_list_writer.hpp"
#include "common/message_digest.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

namespace vandrel {

namespace {

// The step starts as the plan's decision, and a lesson that bogofilter has taken in becomes known.
// One that failed keeps its old step, which is how file_copies tells them apart.
enum class Step { known, learn, correct };

// One message given, and the lesson it turned out to be.
struct Planned {
    // Points into the caller's vector, which must stay unchanged for the whole run.
    const GivenMessage* given = nullptr;
    std::string digest;
    // What is learnt when the store does not hold the lesson already: the
    // server's message made from a client's copy, or else the bytes given.
    std::string server_message;
    bool from_client = false;        // server_message holds it
    bool content_is_lesson = false;  // it has the lesson's digest: it may be kept
    // Stays empty when the lesson was found by digest or key, so the ledger gets a key only along
    // with a new lesson.
    std::string key;                 // of a new lesson
    std::optional<LessonKind> before;
    Step step = Step::known;
    std::string filed;       // the given file's name below the home, when it is a filed copy
    std::string store_name;  // the file bogofilter is given, in the store's folder
    bool staged = false;     // that file is a temporary one
    // Only such a file is taken out of the store again when bogofilter fails.
    bool made = false;       // this run made that file
};

class Teaching {
public:
    Teaching(TrainingSession* session, LessonKind kind, TeachReport* report)
        : session_(session), kind_(kind), report_(report)
    {
    }

    void run(const std::vector<GivenMessage>& messages)
    {
        // Everything is planned before anything is registered. The later steps keep pointers to
        // elements of planned_, so it must not grow once they begin.
        for (const GivenMessage& given : messages)
            plan(given);
        // Has to come before the registering, which sets the step of each lesson it taught to
        // known: those would be reported as already learnt as well.
        for (Planned& item : planned_) {
            if (item.step == Step::known) {
                report_->done("already learnt as " + std::string(kind_word(kind_)) + ": "
                              + shown(item.given->label));
                ++report_->counts.known;
                adopt(item);
            }
        }
        const bool spam = kind_ == LessonKind::spam;
        register_step(Step::learn, spam ? learn_spam : learn_ham);
        register_step(Step::correct, spam ? correct_to_spam : correct_to_ham);
        file_copies();
    }

private:
    const Ledger& ledger() const { return session_->ledger(); }

    std::optional<LessonKind> kind_of(const std::string& digest) const
    {
        // This run's decision goes before the ledger's. If the ledger has a message as ham and it
        // is given twice as spam, the first is a correction and the second finds spam here and is
        // known.
        if (auto found = planned_kind_.find(digest); found != planned_kind_.end())
            return found->second;
        if (const Lesson* lesson = ledger().find(digest))
            return lesson->kind;
        return std::nullopt;
    }

    bool known(const std::string& digest) const { return kind_of(digest).has_value(); }

    std::optional<std::string> lesson_of_key(const std::string& key) const
    {
        // Messages without a key must not be taken for copies of one another.
        if (key.empty())
            return std::nullopt;
        if (auto found = planned_keys_.find(key); found != planned_keys_.end())
            return found->second;
        return ledger().digest_of_key(key);
    }

    void plan(const GivenMessage& given)
    {
        Planned item;
        item.given = &given;
        if (!given.path.empty())
            item.filed = filed_name(session_->home().folder, given.path);
        const std::string raw = message_digest(given.bytes);
        if (known(raw)) {
            // Learnt from these very bytes: a filed copy, or a copy taught
            // as it was before lessons were made from the server's message.
            item.digest = raw;
            item.content_is_lesson = true;
        } else {
            ServerCopy server = server_copy_of(given.bytes);
            // The digest is that of the message as the server had it, so a copy the bridge tagged
            // and the untagged filed copy come to the same lesson.
            const std::string digest = server.was_tagged ? message_digest(server.message) : raw;
            std::string key = lesson_key(server.message);
            if (known(digest)) {
                item.digest = digest;
                item.content_is_lesson = true;
            } else if (std::optional<std::string> lesson = lesson_of_key(key)) {
                // The key matches but the digest does not, so these bytes are not quite the
                // lesson's. content_is_lesson stays false, which keeps them from being stored
                // under its digest.
                item.digest = std::move(*lesson);
            } else if (server.was_tagged && key.empty()
                       && (server.line_ends_restored || server.renamed_incomplete)) {
                // A refused message never enters planned_, so no later step sees it.
                report_->refuse(
                    shown(given.label) + ": refused, a copy its mail client changed ("
                    + (server.line_ends_restored ? "its line ends are LF"
                                                 : "more renamed fields than our header names")
                    + ") and that has no Message-ID, so it cannot be told from the copy the "
                      "daemon filed: teach that copy instead");
                return;
            } else {
                item.digest = digest;
                item.content_is_lesson = true;
                item.key = std::move(key);
            }
            // Done after the branches, because the digest and the key are both made from
            // server.message before it is moved away.
            if (server.was_tagged) {
                item.server_message = std::move(server.message);
                item.from_client = true;
            }
        }
        // Must be read before the new kind is noted below, or each lesson would seem known
        // already.
        item.before = kind_of(item.digest);
        if (item.before == kind_) {
            item.step = Step::known;
        } else {
            item.step = item.before ? Step::correct : Step::learn;
            // Noted at once, so that the next message in the list is judged with this one taken as
            // taught.
            planned_kind_[item.digest] = kind_;
            if (!item.key.empty())
                planned_keys_[item.key] = item.digest;
        }
        planned_.push_back(std::move(item));
    }

    static std::string_view content(const Planned& item)
    {
        // The flag decides rather than an empty server_message, since that string is also empty
        // when it was never set.
        return item.from_client ? std::string_view(item.server_message)
                                : std::string_view(item.given->bytes);
    }

    // The filed copy the lesson may be linked to rather than copied.
    std::string linkable(const Planned& item) const
    {
        // A client's copy holds other bytes than the message made from it, so its file must not
        // stand for the lesson. An empty path offers the store nothing to link to.
        return !item.filed.empty() && !item.from_client ? item.given->path : std::string();
    }

    // A lesson known already whose message the store lacks gets it now, when
    // these are its very bytes: so the lessons of older ledgers can be
    // given their messages by teaching them again.
    void adopt(const Planned& item)
    {
        LessonStore& store = session_->store();
        // The store names files by digest, so bytes of another digest would put a wrong message
        // under the lesson's name.
        if (!item.content_is_lesson || store.has(item.digest))
            return;
        bool made = false;
        if (!store.keep(item.digest, content(item), linkable(item), &made))
            report_->warn("cannot keep the message of " + shown(item.given->label) + " in "
                          + shown(store.folder()) + ": " + std::strerror(errno));
    }

    // Readies the file bogofilter learns the lesson from. False when there
    // is none, the report saying why.
    bool prepare(Planned& item)
    {
        LessonStore& store = session_->store();
        // The usual case: the file is the lesson's own in the store. Only stage puts another name
        // here.
        item.store_name = item.digest;
        if (store.has(item.digest))
            return true;
        // Bytes that are the lesson's own are kept for good; others only serve this one
        // registration.
        if (item.content_is_lesson) {
            if (store.keep(item.digest, content(item), linkable(item), &item.made))
                return true;
        } else if (stage(item)) {
            return true;
        }
        report_->fail("cannot keep " + shown(item.given->label) + " in " + shown(store.folder())
                      + ": " + std::strerror(errno));
        return false;
    }

    // A correction of a lesson the store has lost, from a copy that is not
    // quite its message: learnt from a temporary file, never kept.
    bool stage(Planned& item)
    {
        // The store's folder may not exist yet, and mkostemp does not make it.
        if (!session_->store().make_folder())
            return false;
        std::string temp = session_->store().folder() + "/.stage-XXXXXX";
        UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
        if (!fd)
            return false;
        // Set before the writing, so that release also removes a file that was only half written.
        item.staged = true;
        // The bare name is enough, as register_files is given the folder separately. The prefix is
        // one that remove_leftovers of a retraining clears away, should this run be killed first.
        item.store_name = temp.substr(temp.rfind('/') + 1);
        return write_all(fd.get(), content(item));
    }

    void release(Planned& item)
    {
        if (item.staged)
            unlink((session_->store().folder() + "/" + item.store_name).c_str());
        // Cleared so that a second call does not try to unlink the file again.
        item.staged = false;
    }

    void register_step(Step step, std::string_view option)
    {
        std::vector<Planned*> items;
        for (Planned& item : planned_) {
            if (item.step != step)
                continue;
            // An item that cannot be readied drops out alone, and its temporary file, if one was
            // made, goes at once; the others are still taught.
            if (prepare(item))
                items.push_back(&item);
            else
                release(item);
        }
        const TrainingHome& home = session_->home();
        const WordListWriter writer{home.bogofilter, home.config, home.wordlists};
        for (std::size_t start = 0; start < items.size(); start += registration_batch) {
            const std::size_t end = std::min(items.size(), start + registration_batch);
            std::vector<std::string> names;
            for (std::size_t i = start; i < end; ++i)
                names.push_back(items[i]->store_name);
            // One status stands for the whole batch: when it is not zero, each message in the
            // batch is reported as failed and none gets a ledger line.
            const int status = register_files(writer, option, session_->store().folder(), names);
            std::vector<LedgerLine> lines;
            for (std::size_t i = start; i < end; ++i) {
                Planned& item = *items[i];
                // Bogofilter has finished with the file by now, so it goes whether the batch
                // succeeded or not.
                release(item);
                if (status != 0) {
                    report_->fail("bogofilter " + std::string(option) + " failed (status "
                                  + std::to_string(status) + ") on " + shown(item.given->label));
                    // Takes back what this run added to the store; a message that was there before
                    // stays.
                    if (item.made)
                        session_->store().remove(item.digest);
                    continue;
                }
                taught(item);
                lines.push_back({item.digest, kind_, item.filed, {}, item.key});
            }
            // Written batch by batch, so that a run stopped later has the finished batches on
            // record and does not teach them again.
            if (!session_->record(lines))
                report_->fail("cannot write " + shown(session_->ledger_path()) + ": "
                              + std::strerror(errno));
        }
    }

    void taught(Planned& item)
    {
        const std::string kind(kind_word(kind_));
        if (item.step == Step::learn) {
            report_->done("learnt as " + kind + ": " + shown(item.given->label));
            ++report_->counts.learnt;
        } else {
            // The old kind is surely there: a step becomes correct only when plan found one.
            report_->done("corrected " + std::string(kind_word(*item.before)) + " -> " + kind + ": "
                          + shown(item.given->label));
            ++report_->counts.corrected;
        }
        item.step = Step::known;
        // Marks the item as taught in this run, which its step alone no longer tells from one
        // known all along.
        registered_.insert(&item);
    }

    // Filed copies of what was taught go into the folder of their kind.
    void file_copies()
    {
        std::vector<LedgerLine> lines;
        std::set<std::string> moved_paths;
        for (Planned& item : planned_) {
            // A lesson taught just now had its filed name recorded with its batch; one known
            // before may have come from a copy the ledger does not list yet.
            const bool was_known = item.step == Step::known && !registered_.count(&item);
            // Left alone are messages that are no filed copies, lessons that bogofilter failed on,
            // and a path given twice whose file has already been moved.
            if (item.filed.empty() || item.step != Step::known || kind_of(item.digest) != kind_
                || moved_paths.count(item.given->path))
                continue;
            const Lesson* lesson = ledger().find(item.digest);
            Moved moved = move_into_place(session_->home().folder, item.given->path, kind_);
            if (!moved.problem.empty()) {
                report_->fail("cannot move " + shown(item.given->path) + ": " + moved.problem);
                continue;
            }
            // No name and no problem means that nothing was moved. The copy is then only added to
            // the lesson, and only if it is not listed there, so teaching it again adds no second
            // line.
            if (moved.name.empty()) {
                const bool named = lesson
                    && std::find(lesson->copies.begin(), lesson->copies.end(), item.filed)
                        != lesson->copies.end();
                if (was_known && !named)
                    lines.push_back({item.digest, kind_, item.filed, {}, {}});
                continue;
            }
            moved_paths.insert(item.given->path);
            report_->done("moved " + shown(item.given->path) + " -> " + shown(moved.path));
            ++report_->counts.moved;
            // The line carries both the new name and the old one, so that find_moved_copy can
            // later follow the old path to where the copy went.
            if (is_copy_name(moved.name))
                lines.push_back({item.digest, kind_, moved.name, item.filed, {}});
        }
        // All the moves go to the ledger in one write, after the last of them.
        if (!session_->record(lines))
            report_->fail("cannot write " + shown(session_->ledger_path()) + ": "
                          + std::strerror(errno));
    }

    TrainingSession* session_;
    LessonKind kind_;
    TeachReport* report_;
    std::vector<Planned> planned_;
    // Decisions of this run that the ledger may not hold yet, by digest here and by key below.
    std::map<std::string, LessonKind> planned_kind_;
    std::map<std::string, std::string> planned_keys_;
    // Holds addresses of elements of planned_, valid only while that vector does not grow.
    std::set<const Planned*> registered_;
};

}  // namespace

void teach(TrainingSession* session, LessonKind kind, const std::vector<GivenMessage>& messages,
           TeachReport* report)
{
    Teaching(session, kind, report).run(messages);
}

}  // namespace vandrel
