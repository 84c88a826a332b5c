// Running a program to its end and keeping what it says: the training
// command and the classifier's explanation.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vandrel {

struct ChildRun {
    bool started = false;
    std::string error;   // why it could not be started, or was ended
    int status = -1;     // its exit status; -1 when it did not end by itself
    int signal = 0;      // the signal that ended it, when one did
    std::string output;  // what it wrote to the stream kept, at most the bound
};

struct ChildRunOptions {
    int input_fd = -1;               // its standard input; -1: /dev/null
    bool keep_error_output = false;  // keep standard error instead of standard output
    std::size_t most_output = 1 << 20;
    int timeout_ms = 60000;  // then it is killed
};

// Starts `program` with `argv` (argv[0] included) and our environment
// without VANDREL_HOME, away from our terminal, and waits for its end
// within the time, collecting one of its output streams (the other goes
// to /dev/null; output past the bound is read and dropped).
ChildRun run_to_end(const std::string& program, const std::vector<std::string>& argv,
                    const ChildRunOptions& options);

}  // namespace vandrel
