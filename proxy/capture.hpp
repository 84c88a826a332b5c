// The pure pieces of holding back a RETR answer: the octet count of its
// status line, the buffer that collects it, the test for its end, and the
// status line the client gets in front of the tagged copy.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// The size a capture starts with when the status line announces none.
inline constexpr std::size_t default_capture_size = 2048;

// A server may announce any count; the first allocation is bounded by this
// and the buffer grows from there as data really arrives.
inline constexpr std::size_t max_initial_capture = 1024 * 1024;

// The longest status line kept, and the longest one sent in its place.
inline constexpr std::size_t max_status_line = 250;

// True when `segment` begins with `word`, ignoring the case of ASCII letters;
// a segment shorter than the word never matches.
bool begins_with_word(std::string_view segment, std::string_view word);

// The octet count of a "+OK " line: its second blank-separated token read
// as a signed decimal number (leading white space, sign, digits); 2048 when
// that reads 0, -1 or anything below.
long announced_size(std::string_view status_segment);

// The collected body of one answer. Capacity grows geometrically, so that
// collecting takes time linear in the size however the data is cut; the
// collected bytes are always followed by a zero byte.
class CaptureBuffer {
public:
    // Starts empty with room for `announced` bytes and the terminating line
    // (the first allocation is bounded by max_initial_capture); throws
    // std::bad_alloc when not even that can be had.
    explicit CaptureBuffer(long announced);

    // Appends the bytes; returns false (nothing changed) when memory for the
    // growth cannot be had.
    bool append(std::string_view bytes);

    std::string_view data() const { return {bytes_.get(), length_}; }
    std::size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
};

// True when a collected answer is complete: it ends in CR LF "." CR LF, or
// it is exactly "." CR LF (a message without lines).
bool capture_complete(std::string_view collected);

// The status line for a tagged message of `tagged_size` bytes: "+OK %d %s"
// with the rest of the server's line behind the blank after its count. A
// line with no blank after the count keeps its shape: "+OK <size>" CR LF.
// nullopt when the new line would be longer than max_status_line.
std::optional<std::string> rewrite_status_line(std::string_view status_line,
                                               std::size_t tagged_size);

}  // namespace vandrel
