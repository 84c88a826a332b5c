#include "daemon/classify_file.hpp"

#include "daemon/file_copy.hpp"
#include "daemon/folders.hpp"
#include "daemon/log.hpp"
#include "daemon/verdict.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
    char scratch[4096];
    for (int i = 0; i < 256 && wait_readable(fd, 0); ++i) {
        ssize_t n = read(fd, scratch, sizeof scratch);
        if (n <= 0)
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

enum class ResultFile {
    not_created,  // a file of that name exists, or none can be made
    written,      // created and written whole (and so ours to remove)
    incomplete,   // created but not written whole; removed again
};

ResultFile write_result(const char* path, std::string_view output)
{
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return ResultFile::not_created;
    bool whole = write_all(fd.get(), output);
    int error = errno;
    if (close(fd.release()) != 0 && whole) {
        whole = false;
        error = errno;
    }
    if (whole)
        return ResultFile::written;
    // A cut copy would reach the mail client in place of the message.
    unlink(path);
    log_printf("Unable to write %s - rc=%d", path, error);
    return ResultFile::incomplete;
}

}  // namespace

Category classify_file(const ChildStream& input, const ChildStream& output, const char* argument,
                       const CollectLimits& limits, bool* restart, std::string* result_written)
{
    *restart = false;
    result_written->clear();
    std::string_view text(argument);
    std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos)
        return Category::ERROR;
    std::string message_path(text.substr(0, blank));
    std::string result_path(text.substr(blank + 1));
    // The classifier reads one path per line: a line break inside the path
    // would make it answer twice and put every later answer out of step.
    if (message_path.empty() || message_path.find_first_of("\r\n") != std::string::npos)
        return Category::ERROR;

    drop_stale_output(output.read_end);
    (void)write_all(input.write_end, message_path + "\r\n");

    // The classifier's first answer is read and dropped.
    if (!wait_readable(output.read_end, limits.stall_ms)) {
        log_printf("bogofilter gave no answer for %d ms - restarting it", limits.stall_ms);
        *restart = true;
        return Category::ERROR;
    }
    char first[260];
    ssize_t n;
    do {
        n = read(output.read_end, first, std::min(message_path.size() + 1, sizeof first));
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return Category::ERROR;

    struct stat st {};
    long long size = stat(message_path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    OutputBuffer buffer;
    CollectEnd end = collect_output(output.read_end, size, limits, &buffer);
    if (end == CollectEnd::stalled) {
        log_printf("bogofilter gave no answer for %d ms - restarting it", limits.stall_ms);
        *restart = true;
        return Category::ERROR;
    }
    if (end == CollectEnd::no_memory)
        log_printf("%s is too large to classify (no room for its output within %zu bytes) - "
                   "answered ERROR",
                   message_path.c_str(), limits.max_output);
    // Without the message's size, or without room for its output, the output
    // has only been read to keep the classifier in step.
    if (size < 0 || end == CollectEnd::no_memory || buffer.size() == 0)
        return Category::ERROR;

    Verdict verdict = parse_verdict(buffer.view());
    if (verdict.marker_found)
        log_verdict(verdict.category, message_path.c_str());
    (void)file_into_folder(message_path.c_str(), folder_for(verdict.category));
    switch (write_result(result_path.c_str(), buffer.view())) {
    case ResultFile::written:
        *result_written = result_path;
        break;
    case ResultFile::incomplete:
        return Category::ERROR;
    case ResultFile::not_created:
        break;
    }
    return verdict.category;
}

}  // namespace vandrel
