#include "daemon/classify_file.hpp"

#include "daemon/folders.hpp"
#include "daemon/history_record.hpp"
#include "daemon/log.hpp"
#include "platform/write_all.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vandrel {

namespace {

const char* folder_for(Category category)
{
    switch (category) {
    case Category::SPAM:
        return daemon_folders.spam_dir;
    case Category::NONSPAM:
        return daemon_folders.nonspam_dir;
    case Category::UNSURE:
        return daemon_folders.unsure_dir;
    default:
        return daemon_folders.messages_dir;
    }
}

void log_verdict(Category category, const char* message_path)
{
    switch (category) {
    case Category::SPAM:
        log_printf("***SPAM: %s", message_path);
        break;
    case Category::NONSPAM:
        log_printf("NONSPAM: %s", message_path);
        break;
    case Category::UNSURE:
        log_printf(" UNSURE: %s", message_path);
        break;
    default:
        log_printf("===>ERR: %s", message_path);
        break;
    }
}

}  // namespace

bool hand_message(int to_classifier, Exchange* exchange)
{
    const std::string& path = exchange->message_path;
    // The classifier reads one path per line: a line break inside the path
    // would make it answer twice and put every later answer out of step.
    if (path.empty() || path.find_first_of("\r\n") != std::string::npos)
        return false;
    ++exchange->handed;
    (void)write_all(to_classifier, path + "\r\n");
    if (exchange->staged)
        return true;
    // While the classifier works, the copy to be filed is made, so that
    // filing it after the verdict is only a rename; the history learns its
    // digest and header from the same reading.
    exchange->staged = true;
    if (!daemon_history) {
        exchange->copy = PreparedCopy::make(path.c_str(), daemon_folders.messages_dir);
        return true;
    }
    // A message the history (or another message in hand) holds a copy of
    // gets none staged: its file is read, and nothing is made.
    exchange->facts = std::make_unique<MessageFacts>();
    MessageFacts* facts = exchange->facts.get();
    exchange->copy = PreparedCopy::make(
        path.c_str(), daemon_folders.messages_dir,
        [facts](std::string_view piece) { facts->add(piece); },
        [facts, &path](bool saw_whole_file) {
            facts->finish(path, saw_whole_file);
            return facts->copy_wanted();
        });
    if (exchange->copy.made())
        facts->hold_copy();
    return true;
}

Category settle_answer(Exchange* exchange, AnswerReading* answer, const CollectLimits& limits)
{
    const Collected& got = answer->collected();
    const char* message_path = exchange->message_path.c_str();
    if (got.end == CollectEnd::too_long)
        log_printf("%s is too large to classify (no room for its output within %zu bytes) - "
                   "answered ERROR",
                   message_path, limits.max_output);
    // Without the message's size, or with more output than is kept, the
    // output has only been read to keep the classifier in step.
    if (answer->file_size() < 0 || got.end == CollectEnd::too_long || got.total == 0)
        return Category::ERROR;

    HeaderVerdict verdict = answer->verdict();
    if (verdict.marker_found)
        log_verdict(verdict.category, message_path);
    // One copy per message: one the history holds a copy of is not filed
    // again, only its row updated.
    MessageFacts* facts = exchange->facts.get();
    std::string filed_as;
    if (facts && !facts->wants_copy())
        exchange->copy.discard();
    else if (!exchange->copy.file_into(folder_for(verdict.category), &filed_as))
        filed_as.clear();
    if (facts)
        facts->settle(verdict.category, verdict.spamicity,
                      filed_as.empty() ? std::nullopt : std::optional<std::string>(filed_as));
    switch (answer->result().finish()) {
    case ResultFile::Outcome::written:
        exchange->result_written = exchange->result_path;
        break;
    case ResultFile::Outcome::incomplete:
        return Category::ERROR;
    case ResultFile::Outcome::not_created:
        break;
    }
    return verdict.category;
}

}  // namespace vandrel
