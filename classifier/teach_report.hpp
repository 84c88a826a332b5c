// What teaching tells whoever asked for it: a line for each thing done or
// gone wrong as it happens, and the counts at the end.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vandrel {

struct TeachCounts {
    int learnt = 0;
    int corrected = 0;
    int known = 0;  // learnt before as the same kind
    int moved = 0;
    int failed = 0;
    int refused = 0;
};

struct TeachReport {
    std::function<void(std::string_view)> on_done;     // "learnt as spam: ..."
    std::function<void(std::string_view)> on_problem;  // "...: no such file or folder"
    TeachCounts counts;

    void done(std::string_view line) const
    {
        if (on_done)
            on_done(line);
    }
    void fail(std::string_view line)
    {
        ++counts.failed;
        if (on_problem)
            on_problem(line);
    }
    // A problem that leaves the lesson as it should be.
    void warn(std::string_view line) const
    {
        if (on_problem)
            on_problem(line);
    }
    void refuse(std::string_view line)
    {
        ++counts.refused;
        if (on_problem)
            on_problem(line);
    }
};

}  // namespace vandrel
