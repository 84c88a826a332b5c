// The result file of one exchange, written as the classifier's output
// arrives, so that the output is never held whole.
#pragma once

#include "platform/unique_fd.hpp"

#include <string>
#include <string_view>

namespace vandrel {

class ResultFile {
public:
    ResultFile() = default;
    ~ResultFile() { discard(); }
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;

    // Creates `path` new (0600, never following a link); a file of that name
    // that exists already is left alone, and nothing is written anywhere.
    void create(const std::string& path);

    // Appends `bytes` to the file, if one was created. After a failed write
    // nothing more is written and the failure is kept for finish().
    void write(std::string_view bytes);

    // Removes the file this exchange created: it is not to be read.
    void discard();

    enum class Outcome {
        not_created,  // a file of that name existed, or none could be made
        written,      // created and written whole
        incomplete,   // not written whole: removed again and logged
    };
    // Closes the file and says how it ended.
    Outcome finish();

private:
    std::string path_;
    UniqueFd fd_;
    int error_ = 0;  // errno of the first failed write; 0 while all went well
};

}  // namespace vandrel
