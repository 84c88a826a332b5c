#include "daemon/classify_file.hpp"

#include "common/first_answer.hpp"
#include "common/limits.hpp"
#include "common/verdict_header.hpp"
#include "daemon/file_copy.hpp"
#include "daemon/folders.hpp"
#include "daemon/history_record.hpp"
#include "daemon/log.hpp"
#include "daemon/result_file.hpp"
#include "platform/read_all.hpp"
#include "platform/write_all.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

// Output left over from an earlier message (one that ended on a quiet
// period while the classifier still had more to say) is dropped, so that
// this exchange starts at the classifier's next answer. Bounded, so a
// classifier that never stops writing cannot hold us here.
void drop_stale_output(int fd)
{
    char scratch[classifier_piece];
    for (int i = 0; i < 256 && wait_readable(fd, 0); ++i) {
        if (read_some(fd, scratch, sizeof scratch) <= 0)
            return;
    }
}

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

Category classify_file(const ChildStream& input, const ChildStream& output,
                       std::string_view message_name, std::string_view result_name,
                       const CollectLimits& limits, bool* restart, std::string* result_written,
                       MessageFacts* settled)
{
    *restart = false;
    result_written->clear();
    const std::string message_path(message_name);
    const std::string result_path(result_name);
    // The classifier reads one path per line: a line break inside the path
    // would make it answer twice and put every later answer out of step.
    if (message_path.empty() || message_path.find_first_of("\r\n") != std::string::npos)
        return Category::ERROR;

    const int from_classifier = output.read_end.get();
    drop_stale_output(from_classifier);
    (void)write_all(input.write_end.get(), message_path + "\r\n");
    // While the classifier works, the copy to be filed is made, so that
    // filing it after the verdict is only a rename; the history learns its
    // digest and header from the same reading.
    MessageFacts own_facts;
    MessageFacts& facts = settled ? *settled : own_facts;
    PreparedCopy copy = PreparedCopy::make(
        message_path.c_str(), daemon_folders.messages_dir,
        daemon_history ? PieceObserver([&](std::string_view piece) { facts.add(piece); })
                       : PieceObserver());
    facts.finish(message_path, copy.made());

    // The classifier's first answer is dropped; only a length announced in
    // it is kept.
    if (!wait_readable(from_classifier, limits.stall_ms)) {
        log_printf("bogofilter gave no answer for %d ms - restarting it", limits.stall_ms);
        *restart = true;
        return Category::ERROR;
    }
    // A path of a request fits the request: its first answer fits this.
    char first[path_buffer];
    ssize_t n = read_some(from_classifier, first, std::min(message_path.size() + 1, sizeof first));
    if (n <= 0)
        return Category::ERROR;

    AnswerSize size;
    size.announced = announced_length(std::string_view(first, static_cast<std::size_t>(n)));
    struct stat st {};
    if (stat(message_path.c_str(), &st) == 0)
        size.file_size = static_cast<long long>(st.st_size);

    // The output goes to the result file as it comes. Without the message's
    // size it is only read, to keep the classifier in step.
    ResultFile result;
    if (size.file_size >= 0)
        result.create(result_path);
    VerdictScanner scanner;
    auto buffer = std::make_unique_for_overwrite<char[]>(output_read_buffer);
    Collected got = collect_output(from_classifier, size, limits, {buffer.get(), output_read_buffer},
                                   [&](std::string_view piece) {
                                       scanner.feed(piece);
                                       result.write(piece);
                                   });
    if (got.end == CollectEnd::stalled) {
        log_printf("bogofilter gave no answer for %d ms - restarting it", limits.stall_ms);
        *restart = true;
        return Category::ERROR;
    }
    if (got.end == CollectEnd::too_long)
        log_printf("%s is too large to classify (no room for its output within %zu bytes) - "
                   "answered ERROR",
                   message_path.c_str(), limits.max_output);
    // Without the message's size, or with more output than is kept, the
    // output has only been read to keep the classifier in step.
    if (size.file_size < 0 || got.end == CollectEnd::too_long || got.total == 0)
        return Category::ERROR;

    HeaderVerdict verdict = scanner.verdict();
    if (verdict.marker_found)
        log_verdict(verdict.category, message_path.c_str());
    // One copy per message: one the history holds a copy of is not filed
    // again, only its row updated.
    std::string filed_as;
    if (!facts.wants_copy())
        copy.discard();
    else if (!copy.file_into(folder_for(verdict.category), &filed_as))
        filed_as.clear();
    facts.settle(verdict.category, verdict.spamicity,
                 filed_as.empty() ? std::nullopt : std::optional<std::string>(filed_as));
    if (!settled)
        facts.write();
    switch (result.finish()) {
    case ResultFile::Outcome::written:
        *result_written = result_path;
        break;
    case ResultFile::Outcome::incomplete:
        return Category::ERROR;
    case ResultFile::Outcome::not_created:
        break;
    }
    return verdict.category;
}

}  // namespace vandrel
