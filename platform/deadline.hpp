// The end of a bounded wait, and what is left of it in the milliseconds
// that poll takes.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

namespace vandrel {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline deadline_in(std::chrono::milliseconds from_now)
{
    return std::chrono::steady_clock::now() + from_now;
}

// Milliseconds left until `deadline`: 0 once it has passed, INT_MAX at most.
inline int ms_left(Deadline deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace vandrel
