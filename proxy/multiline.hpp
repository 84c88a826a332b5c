// The framing of a POP3 multi-line answer: finding its terminating line
// wherever the network cuts it, and the dot-stuffing the server applies to
// every line that begins with a dot, taken off and put back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrel {

// The line that ends every multi-line answer.
inline constexpr std::string_view terminating_line = ".\r\n";

// Finds the end of a multi-line answer in pieces as they arrive. It keeps
// only where the current line stands, so no byte is ever looked at twice.
class AnswerEnd {
public:
    // The number of bytes of `piece` up to and including the terminating
    // line, or npos when the answer goes on past this piece. A line of a
    // single dot ends with CR LF, or with a bare LF from a careless server.
    std::size_t scan(std::string_view piece);

    // Back to the start of an answer's body.
    void reset() { state_ = State::line_start; }

private:
    enum class State { line_start, dot, dot_cr, in_line };
    State state_ = State::line_start;
};

// An answer body without its terminating line (".\r\n", or ".\n" from a
// careless server); a body without one is returned whole.
std::string_view without_terminating_line(std::string_view body);

// Takes the dot-stuffing off a whole answer body (the lines as the server
// sent them, the terminating line left out): a line that begins with a dot
// loses that dot. A line is what RFC 1939 stuffs: the body's first, or one
// after a CR LF; a dot after a bare LF is the message's own (servers that
// pass bare LFs through do not stuff there). Calls sink(piece) with the
// message in order, in pieces of at most `piece_size` bytes; stops early
// when the sink returns false and returns false then.
template <typename Sink>
bool unstuff(std::string_view body, std::size_t piece_size, Sink&& sink);

// Puts the dot-stuffing on a message that is sent in pieces, as unstuff
// takes it off: every line (the first, or one after a CR LF) that begins
// with a dot gets one more. After a bare LF a dot stays as it is, unless
// its line is a lone dot, which a client would take for the end.
class DotStuffer {
public:
    // Appends `piece`, stuffed, to *out.
    void stuff(std::string_view piece, std::string* out);

    // Appends what ends the answer: a line end if the message's last line
    // had none, then the terminating line.
    void finish(std::string* out);

private:
    enum class State {
        after_crlf,  // at a line's start: a dot is doubled
        after_lf,    // at the start of a line after a bare LF
        lf_dot,      // such a line's dot, held back
        lf_dot_cr,   // its dot and a CR, held back
        in_line,
    };
    State state_ = State::after_crlf;
    bool last_cr_ = false;  // in_line: the last byte put out was a CR
};

// The number of lines of a message's body: those after the empty line that
// ends the header block (none when there is no such line). `body` is the
// answer body as the server sent it, terminating line left out.
std::size_t body_line_count(std::string_view body);

template <typename Sink>
bool unstuff(std::string_view body, std::size_t piece_size, Sink&& sink)
{
    std::string piece;
    piece.reserve(piece_size);
    std::size_t pos = 0;
    while (pos < body.size()) {
        // One line at a time; only its first byte can be the stuffed dot.
        std::size_t lf = body.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? body.size() : lf + 1;
        const bool stuffed_line = pos == 0 || (pos >= 2 && body[pos - 2] == '\r');
        std::size_t from = stuffed_line && body[pos] == '.' ? pos + 1 : pos;
        while (from < end) {
            std::size_t take = std::min(end - from, piece_size - piece.size());
            piece.append(body.substr(from, take));
            from += take;
            if (piece.size() == piece_size) {
                if (!sink(std::string_view(piece)))
                    return false;
                piece.clear();
            }
        }
        pos = end;
    }
    if (!piece.empty())
        return sink(std::string_view(piece));
    return true;
}

}  // namespace vandrel
