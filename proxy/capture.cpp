#include "proxy/capture.hpp"

#include "common/ascii.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace vandrel {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool begins_with_word(std::string_view segment, std::string_view word)
{
    return begins_with_nocase(segment, word);
}

long announced_size(std::string_view status_segment)
{
    // Tokens are separated by blanks only: skip the first token and the
    // blanks behind it.
    std::size_t i = 0;
    while (i < status_segment.size() && status_segment[i] == ' ')
        ++i;
    while (i < status_segment.size() && status_segment[i] != ' ')
        ++i;
    while (i < status_segment.size() && status_segment[i] == ' ')
        ++i;
    // Read the token as a signed decimal number, as the C library would.
    while (i < status_segment.size() && is_space(status_segment[i]))
        ++i;
    bool negative = false;
    if (i < status_segment.size() && (status_segment[i] == '+' || status_segment[i] == '-')) {
        negative = status_segment[i] == '-';
        ++i;
    }
    long value = 0;
    for (; i < status_segment.size() && status_segment[i] >= '0' && status_segment[i] <= '9'; ++i) {
        // A count beyond 32 bits is kept at the 32-bit maximum; the buffer's
        // first allocation is bounded anyway.
        value = std::min<long>(value * 10 + (status_segment[i] - '0'), INT_MAX);
    }
    if (negative)
        value = -value;
    if (value <= 0)
        return static_cast<long>(default_capture_size);
    return value;
}

CaptureBuffer::CaptureBuffer(long announced)
{
    std::size_t size = announced > 0 ? static_cast<std::size_t>(announced) : default_capture_size;
    size = std::min(size, max_initial_capture);
    // Room for the message, its three-byte terminating line and the zero byte.
    capacity_ = size + 4;
    bytes_ = std::make_unique_for_overwrite<char[]>(capacity_);
    bytes_[0] = '\0';
}

bool CaptureBuffer::append(std::string_view bytes)
{
    std::size_t n = bytes.size();
    if (n >= capacity_ - length_) {
        // Doubling keeps the total work of all growths linear in the size.
        std::size_t wanted = std::max(length_ + n + 1, capacity_ * 2);
        std::unique_ptr<char[]> grown;
        try {
            grown = std::make_unique_for_overwrite<char[]>(wanted);
        } catch (const std::bad_alloc&) {
            return false;
        }
        std::memcpy(grown.get(), bytes_.get(), length_);
        bytes_ = std::move(grown);
        capacity_ = wanted;
    }
    std::memcpy(bytes_.get() + length_, bytes.data(), n);
    length_ += n;
    bytes_[length_] = '\0';
    return true;
}

bool capture_complete(std::string_view collected)
{
    return collected == ".\r\n" || (collected.size() >= 5 && collected.ends_with("\r\n.\r\n"));
}

std::optional<std::string> rewrite_status_line(std::string_view status_line,
                                               std::size_t tagged_size)
{
    std::string_view rest;
    bool has_rest = false;
    if (status_line.size() > 4) {
        std::size_t blank = status_line.find(' ', 4);
        if (blank != std::string_view::npos) {
            rest = status_line.substr(blank + 1);
            has_rest = true;
        }
    }
    std::size_t line_end = rest.find("\r\n");
    if (line_end != std::string_view::npos)
        rest = rest.substr(0, line_end + 2);

    char line[max_status_line + 1];
    int length;
    if (has_rest)
        length = std::snprintf(line, sizeof line, "+OK %zu %.*s", tagged_size,
                               static_cast<int>(rest.size()), rest.data());
    else
        length = std::snprintf(line, sizeof line, "+OK %zu\r\n", tagged_size);
    if (length < 0 || static_cast<std::size_t>(length) > max_status_line)
        return std::nullopt;
    std::string result(line, static_cast<std::size_t>(length));
    // The line the client gets is always a whole line.
    if (!result.ends_with("\r\n")) {
        if (result.size() + 2 > max_status_line)
            return std::nullopt;
        result += "\r\n";
    }
    return result;
}

}  // namespace vandrel
