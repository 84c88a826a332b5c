// The verdict header line of a tagged message: how the classifier bridge
// writes it, and how the daemon reads the verdict back out of the tagged
// message, which is outside input to it.
#pragma once

#include "common/category.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// The verdict of the real classifier for one message, as the bridge writes
// it into the header.
struct BogofilterVerdict {
    std::string value;      // "Yes", "No" or "Unsure"
    std::string spamicity;  // as the classifier printed it, e.g. "0.999912"
    std::string version;    // the classifier's version, e.g. "1.2.5"
};

// The header line for a verdict, without its line end:
// "X-Bogosity: Yes, tests=bogofilter, spamicity=..., version=...".
std::string verdict_header(const BogofilterVerdict& verdict);

// The header line that carries the verdict; it must follow a CR LF.
inline constexpr std::string_view verdict_marker = "\r\nX-Bogosity: ";

// What the daemon finds in a tagged message.
struct HeaderVerdict {
    Category category = Category::ERROR;
    bool marker_found = false;  // false: no verdict header in the output
    // The number after "spamicity=" on the verdict's line, when it is one
    // from 0 to 1.
    std::optional<double> spamicity;
};

// Finds the first verdict marker in output that arrives piece by piece,
// however it is cut, holding only a few bytes between pieces: the output is
// read as text up to its first zero byte, and the value after the marker
// maps to "Yes" SPAM, "No" NONSPAM, "Unsure" UNSURE (prefixes, letter case
// ignored), anything else ERROR; the spamicity is read from the rest of
// that line.
class VerdictScanner {
public:
    // Takes the next piece of the output.
    void feed(std::string_view piece);
    // What the pieces fed so far, joined, say.
    HeaderVerdict verdict() const;

private:
    enum class State { searching, reading_value, done };
    State state_ = State::searching;
    bool marker_found_ = false;
    // Searching: the last bytes seen, too few to hold the marker. Reading
    // the value: the value's first bytes, up to its line's end.
    std::string kept_;
};

}  // namespace vandrel
