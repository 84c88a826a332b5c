#include "classifier/answer_writer.hpp"

#include "common/first_answer.hpp"
#include "platform/write_all.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

namespace vandrel {

namespace {

// What an announced answer gathers before it writes: large enough for
// most messages whole, small beside the pipe the daemon reads.
constexpr std::size_t gather_limit = 256 * 1024;

}  // namespace

AnswerWriter::AnswerWriter(int fd, std::uint64_t length)
    : fd_(fd), length_(length),
      last_piece_at_(length - std::min<std::uint64_t>(length, classifier_piece))
{
}

bool AnswerWriter::put_lead(std::string_view lead)
{
    if (at_ == 0 && lead_ == 0 && !gathering_ && announced_length(lead) == length_) {
        // The daemon reads exactly this long an answer: no last piece to
        // hold back.
        gathering_ = true;
        last_piece_at_ = length_;
        gathered_.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(lead.size() + length_, gather_limit)));
        gathered_.assign(lead);
        return length_ > 0 || flush();
    }
    // Only a whole answer that fits in the last piece with the lead shares
    // its write.
    if (at_ != 0 || lead_ != 0 || lead.size() + length_ > classifier_piece)
        return write_all(fd_, lead);
    std::memcpy(last_piece_.data(), lead.data(), lead.size());
    lead_ = lead.size();
    return true;
}

bool AnswerWriter::flush()
{
    bool written = write_all(fd_, gathered_);
    gathered_.clear();
    return written;
}

bool AnswerWriter::put_direct(std::string_view bytes)
{
    if (gathering_) {
        gathered_.append(bytes);
        at_ += bytes.size();
        return (gathered_.size() < gather_limit && at_ < length_) || flush();
    }
    if (!write_all(fd_, bytes))
        return false;
    at_ += bytes.size();
    return true;
}

bool AnswerWriter::put(std::string_view bytes)
{
    if (bytes.size() > length_ - at_) {
        errno = EOVERFLOW;
        return false;
    }
    if (at_ < last_piece_at_) {
        std::size_t before =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), last_piece_at_ - at_));
        if (!put_direct(bytes.substr(0, before)))
            return false;
        bytes.remove_prefix(before);
    }
    if (bytes.empty())
        return true;
    std::memcpy(last_piece_.data() + lead_ + (at_ - last_piece_at_), bytes.data(), bytes.size());
    at_ += bytes.size();
    if (at_ < length_)
        return true;
    // A blocking pipe write of at most PIPE_BUF bytes is never split, so one
    // call suffices; write_all only guards against the impossible.
    return write_all(fd_,
                     std::string_view(last_piece_.data(),
                                      lead_ + static_cast<std::size_t>(length_ - last_piece_at_)));
}

bool AnswerWriter::put_fill(char c, std::uint64_t count)
{
    const std::string blanks(static_cast<std::size_t>(std::min<std::uint64_t>(count, 65536)), c);
    while (count > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, blanks.size()));
        if (!put(std::string_view(blanks).substr(0, n)))
            return false;
        count -= n;
    }
    return true;
}

bool AnswerWriter::put_file(int file, off_t offset, std::uint64_t count, bool* file_short)
{
    *file_short = false;
    if (count > length_ - at_) {
        errno = EOVERFLOW;
        return false;
    }
    // Up to the last piece the system copies from the file to our output
    // without passing it through our memory, after what was gathered.
    if (gathering_ && !gathered_.empty() && !flush())
        return false;
    bool kernel_copy = true;
    while (count > 0 && at_ < last_piece_at_ && kernel_copy) {
        auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>({count, last_piece_at_ - at_, 1u << 30}));
        ssize_t n = sendfile(fd_, file, &offset, want);
        if (n > 0) {
            at_ += static_cast<std::uint64_t>(n);
            count -= static_cast<std::uint64_t>(n);
        } else if (n == 0) {
            *file_short = true;
            return true;
        } else if (errno != EINTR) {
            // Not between these two, or a failure: the plain way below
            // copies the rest, or says which side failed.
            kernel_copy = false;
        }
    }
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, 65536)));
    while (count > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
        ssize_t n = pread(file, buffer.data(), want, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *file_short = true;
            return true;
        }
        if (!put(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return false;
        offset += n;
        count -= static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace vandrel
