/*
 * Follows the lines of a POP3 multi-line answer across pieces cut at arbitrary points. AnswerEnd
 * and DotStuffer carry a small state from call to call, so a line end or lone dot split between
 * two pieces is handled as if it came whole. A message goes through DotStuffer::stuff piece by
 * piece, then one finish, which also readies the object for the next message. The two free
 * functions keep no state and need the whole body.
 */
#include "proxy/multiline.hpp"

#include "common/ascii.hpp"

#include <cstring>

namespace vandrel {

// Bytes after the returned count are not looked at; they stay with the caller. The piece
// "ok\r\n.\r" gives npos and leaves dot_cr, then "\nXY" gives 1.
std::size_t AnswerEnd::scan(std::string_view piece)
{
    const char* data = piece.data();
    const std::size_t size = piece.size();
    std::size_t i = 0;
    while (i < size) {
        if (state_ == State::in_line) {
            // The common case: skip to the next line end in one call.
            const void* lf = std::memchr(data + i, '\n', size - i);
            if (!lf)
                return std::string_view::npos;
            i = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
            state_ = State::line_start;
            continue;
        }
        char c = data[i++];
        switch (state_) {
        case State::line_start:
            state_ = c == '.' ? State::dot : c == '\n' ? State::line_start : State::in_line;
            break;
        case State::dot:
            if (c == '\n') {
                state_ = State::line_start;
                return i;
            }
            state_ = c == '\r' ? State::dot_cr : State::in_line;
            break;
        case State::dot_cr:
            if (c == '\n') {
                state_ = State::line_start;
                return i;
            }
            state_ = State::in_line;
            break;
        case State::in_line:
            break;
        }
    }
    return std::string_view::npos;
}

std::string_view without_terminating_line(std::string_view body)
{
    for (std::string_view line : {std::string_view(".\r\n"), std::string_view(".\n")}) {
        // The byte before must be an LF, so a text line such as "end.\r\n" stays whole. Equality
        // is tested first: past it the body is longer than the line and the index cannot wrap.
        if (body == line || (body.ends_with(line) && body[body.size() - line.size() - 1] == '\n'))
            return body.substr(0, body.size() - line.size());
    }
    return body;
}

void DotStuffer::stuff(std::string_view piece, std::string* out)
{
    std::size_t pos = 0;
    while (pos < piece.size()) {
        const char c = piece[pos];
        switch (state_) {
        case State::after_crlf:
            if (c == '.')
                out->push_back('.');
            break;
        case State::after_lf:
            // The dot waits until the next bytes show whether it stands alone: after "a\n", ".\n"
            // goes out as "..\n", but ".b" stays ".b".
            if (c == '.') {
                state_ = State::lf_dot;
                ++pos;
                continue;
            }
            break;
        case State::lf_dot:
            if (c == '\r') {
                state_ = State::lf_dot_cr;
                ++pos;
                continue;
            }
            out->append(c == '\n' ? ".." : ".");
            break;
        case State::lf_dot_cr:
            out->append(c == '\n' ? "..\r" : ".\r");
            // The CR just put out lies before pos, so an LF at pos counts as CR LF only through
            // last_cr_.
            last_cr_ = true;
            break;
        case State::in_line:
            break;
        }
        state_ = State::in_line;
        std::size_t lf = piece.find('\n', pos);
        if (lf == std::string_view::npos) {
            out->append(piece.substr(pos));
            last_cr_ = piece.back() == '\r';
            return;
        }
        out->append(piece.substr(pos, lf + 1 - pos));
        const bool crlf = lf > pos ? piece[lf - 1] == '\r' : last_cr_;
        state_ = crlf ? State::after_crlf : State::after_lf;
        last_cr_ = false;
        pos = lf + 1;
    }
}

void DotStuffer::finish(std::string* out)
{
    // A message whose last line lacks its line end would swallow the
    // terminating line into it; one that is a lone dot once it has one is
    // stuffed.
    switch (state_) {
    case State::after_crlf:
    case State::after_lf:
        break;
    case State::lf_dot:
        out->append("..\r\n");
        break;
    // Dot, CR, CR is no lone dot to AnswerEnd, so this dot is not doubled.
    case State::lf_dot_cr:
        out->append(".\r\r\n");
        break;
    case State::in_line:
        out->append("\r\n");
        break;
    }
    out->append(terminating_line);
    state_ = State::after_crlf;
    last_cr_ = false;
}

// For "A: b\r\n\r\nx\r\ny" the empty line ends at pos 8 and the result is 2: a last line without
// its line end counts too.
std::size_t body_line_count(std::string_view body)
{
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::string_view line = body.substr(pos, line_length(body, pos));
        pos += line.size();
        if (line == "\r\n" || line == "\n") {
            std::size_t lines = 0;
            for (std::size_t at = pos; at < body.size(); at += line_length(body, at))
                ++lines;
            return lines;
        }
    }
    return 0;
}

}  // namespace vandrel
