// Reading the classifier's verdict out of its tagged message.
#pragma once

#include "common/category.hpp"

#include <string>
#include <string_view>

namespace vandrel {

// The header line that carries the verdict; it must follow a CR LF.
inline constexpr std::string_view verdict_marker = "\r\nX-Bogosity: ";

struct Verdict {
    Category category = Category::ERROR;
    bool marker_found = false;  // false: no verdict header in the output
};

// Finds the first verdict marker in `output`, read as text up to its first
// zero byte, and maps the value after it: "Yes" SPAM, "No" NONSPAM,
// "Unsure" UNSURE (prefixes, letter case ignored), anything else ERROR.
Verdict parse_verdict(std::string_view output);

// The same search over output that arrives piece by piece, however it is
// cut, holding only a few bytes between pieces.
class VerdictScanner {
public:
    // Takes the next piece of the output.
    void feed(std::string_view piece);
    // What parse_verdict says of all the pieces fed so far, joined.
    Verdict verdict() const;

private:
    enum class State { searching, reading_value, done };
    State state_ = State::searching;
    bool marker_found_ = false;
    // Searching: the last bytes seen, too few to hold the marker. Reading
    // the value: the value's first bytes.
    std::string kept_;
};

}  // namespace vandrel
