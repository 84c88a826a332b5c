// The classifier's answer to one message, read as it comes: the first
// answer (which may announce the length of the rest), then the rest, which
// goes to the result file as it arrives while the verdict is looked for.
#pragma once

#include "common/limits.hpp"
#include "common/verdict_header.hpp"
#include "daemon/collect_output.hpp"
#include "daemon/exchange.hpp"
#include "daemon/result_file.hpp"

#include <optional>
#include <span>

namespace vandrel {

class AnswerReading {
public:
    // For `exchange`, whose message the classifier holds. It must outlive
    // this.
    AnswerReading(const Exchange& exchange, const CollectLimits& limits);

    enum class End {
        reading,   // not over yet
        complete,  // the answer has ended by its rules (an error or not)
        stalled,   // the classifier said nothing for the stall bound
        ended,     // its output ended before the answer did
    };
    End end() const { return end_; }

    // How long the output may now stay quiet before timed_out().
    int wait_ms() const;
    // One read of the output `fd` (never waiting: it does not block), through
    // `buffer` (a multiple of classifier_piece). False when nothing was
    // there to read.
    bool read_once(int fd, std::span<char> buffer);
    // The output stayed quiet for wait_ms().
    void timed_out();

    // Once the first answer is in: whether it announced the rest's length.
    bool announced() const { return size_.announced.has_value(); }
    // The message file's size, -1 when it could not be had: the output is
    // then only read, to keep the classifier in step.
    long long file_size() const { return size_.file_size; }
    const Collected& collected() const { return rest_->collected(); }
    HeaderVerdict verdict() const { return scanner_.verdict(); }
    ResultFile& result() { return result_; }

private:
    void first_answer_read();

    const Exchange& exchange_;
    CollectLimits limits_;
    End end_ = End::reading;
    // The first answer: exactly the path's length plus 1 bytes.
    char first_[path_buffer + 1];
    std::size_t first_have_ = 0;
    AnswerSize size_;
    std::optional<AnswerCollector> rest_;
    ResultFile result_;
    VerdictScanner scanner_;
};

}  // namespace vandrel
