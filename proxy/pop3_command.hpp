// What a client's command line asks of the session: the shape of the
// answer the server will give it, so that every answer can be matched to
// its command however the client pipelines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vandrel {

enum class AnswerShape : std::uint8_t {
    single_line,    // one status line
    multi_line,     // a status line and, after +OK, lines up to the terminating line
    capabilities,   // CAPA: multi-line, with the capabilities we cannot carry taken out
    retrieve,       // RETR: held back whole and classified
    top,            // TOP n k: held back; classified when it holds the whole message
    sasl,           // AUTH with a mechanism: "+ " continuations until +OK or -ERR
    refused_here,   // STLS: answered by the proxy itself, never sent on
    starts_tls,     // STLS the proxy takes itself: +OK, then TLS on the client's leg
    login_refused,  // a login before TLS where it needs TLS: refused here, never sent on
};

// The part a command plays in logging in.
enum class LoginStep : std::uint8_t {
    none,
    begins,     // USER, or AUTH listing the mechanisms: no login by itself
    completes,  // PASS, APOP, AUTH with a mechanism: its "+OK" logs in
};

struct Pop3Command {
    AnswerShape shape = AnswerShape::single_line;
    // For TOP: the number of body lines asked for.
    unsigned long top_lines = 0;
    LoginStep login = LoginStep::none;
    // QUIT: the client ends the session, and the server closes after its
    // answer.
    bool quits = false;
};

// Reads one command line (with or without its line end).
Pop3Command parse_command(std::string_view line);

}  // namespace vandrel
