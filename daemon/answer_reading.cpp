#include "daemon/answer_reading.hpp"

#include "common/first_answer.hpp"
#include "platform/read_all.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <sys/stat.h>

namespace vandrel {

AnswerReading::AnswerReading(const Exchange& exchange, const CollectLimits& limits)
    : exchange_(exchange), limits_(limits)
{
}

int AnswerReading::wait_ms() const
{
    return rest_ ? rest_->wait_ms() : limits_.stall_ms;
}

void AnswerReading::timed_out()
{
    if (!rest_) {
        end_ = End::stalled;
        return;
    }
    rest_->timed_out();
    end_ = rest_->collected().end == CollectEnd::stalled ? End::stalled : End::complete;
}

bool AnswerReading::read_once(int fd, std::span<char> buffer)
{
    if (end_ != End::reading)
        return false;
    if (!rest_) {
        // A path of a request fits the request: its first answer fits this.
        const std::size_t want = std::min(exchange_.message_path.size() + 1, sizeof first_);
        const ssize_t n = read_some(fd, first_ + first_have_, want - first_have_);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (n <= 0) {
            end_ = End::ended;
            return true;
        }
        first_have_ += static_cast<std::size_t>(n);
        // The first answer is taken in one read; only one in the announcing
        // form (which begins with a zero byte) is waited for whole, as a
        // classifier that holds several messages may have written it into
        // a pipe that had no room for all of it.
        if (first_have_ < want && first_[0] == '\0')
            return true;
        first_answer_read();
        return true;
    }
    const bool read = rest_->read_once(fd, buffer, [this](std::string_view piece) {
        scanner_.feed(piece);
        result_.write(piece);
    });
    if (!rest_->done())
        return read;
    const Collected& got = rest_->collected();
    // An announced answer that stops short was cut off by the classifier's
    // end.
    const bool cut =
        size_.announced && got.total < *size_.announced && got.end != CollectEnd::stalled;
    end_ = cut ? End::ended : End::complete;
    return true;
}

void AnswerReading::first_answer_read()
{
    // Only a length announced in it is kept.
    size_.announced = announced_length(std::string_view(first_, first_have_));
    size_.file_size = exchange_.copy.size();
    if (size_.file_size < 0) {
        struct stat st {};
        if (stat(exchange_.message_path.c_str(), &st) == 0)
            size_.file_size = static_cast<long long>(st.st_size);
    }
    // The output goes to the result file as it comes. Without the message's
    // size it is only read, to keep the classifier in step.
    if (size_.file_size >= 0)
        result_.create(exchange_.result_path);
    rest_.emplace(size_, limits_);
    if (rest_->done())
        end_ = End::complete;
}

}  // namespace vandrel
