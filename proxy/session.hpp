// A POP3 session between one client and its server, as the proxy carries
// it: the client's stream read as command lines, the server's as answers,
// each answer matched to the oldest command still waiting for one. Answers
// pass on as they arrive, except those to RETR and TOP, which are held back
// whole for the connection to classify; nothing that follows a held answer
// reaches the client before it. Pure: bytes in, bytes out, no I/O.
#pragma once

#include "common/limits.hpp"
#include "proxy/multiline.hpp"
#include "proxy/pop3_command.hpp"

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

// What the session has for the two peers, appended in order.
struct SessionOutput {
    std::string to_server;
    std::string to_client;
    // "-ERR" lines that answered a RETR, for the screen.
    std::vector<std::string> refused_retrievals;
    // Answers that grew past the limit of what is held back, and so went
    // on unclassified, for the screen.
    std::size_t unheld_answers = 0;
    // The client's STLS has been answered "+OK" (the last thing in
    // to_client): once that has gone, TLS begins on the client's leg.
    bool start_client_tls = false;
};

// A held-back answer, complete, waiting for the connection to answer it.
struct HeldAnswer {
    AnswerShape shape = AnswerShape::retrieve;  // retrieve or top
    unsigned long top_lines = 0;                // for top: the lines asked for
    std::string status_line;                    // as the server sent it, CR LF included
    std::string body;                           // as the server sent it, terminating line included
};

// The proxy's answer to a client's STLS: TLS on this leg would carry the
// session past the filter.
inline constexpr std::string_view stls_refusal = "-ERR STLS is not offered by this proxy\r\n";

// The proxy's answer to a client's STLS when it has TLS of its own for its
// clients.
inline constexpr std::string_view stls_acceptance = "+OK Begin TLS negotiation\r\n";

// Its answer to an STLS after login, which RFC 2595 does not allow.
inline constexpr std::string_view stls_after_login = "-ERR STLS is only allowed before login\r\n";

// Its answer to USER, PASS, APOP or AUTH before TLS where a login needs
// TLS, in the words of Dovecot's disable_plaintext_auth.
inline constexpr std::string_view plaintext_login_refusal =
    "-ERR [AUTH] Plaintext authentication disallowed on non-secure connections: use STLS\r\n";

// What the proxy's own TLS for its clients (-c, -k) makes of a session.
enum class ClientStls : std::uint8_t {
    none,      // STLS is neither offered nor taken
    offered,   // the proxy offers STLS (in the CAPA answer) and takes it
    required,  // offered, and no login is taken before it: passwords never go in clear
};

class Pop3Session {
public:
    // An answer longer than held_limit is passed on as it comes.
    explicit Pop3Session(ClientStls stls = ClientStls::none,
                         std::size_t held_limit = default_held_limit);

    // Takes bytes the client sent.
    void from_client(std::string_view bytes, SessionOutput* out);

    // Takes bytes the server sent and returns how many it consumed: all of
    // them, unless a held answer became complete, which ends the call right
    // after its terminating line. Nothing more is taken while held() is set.
    std::size_t from_server(std::string_view bytes, SessionOutput* out);

    // The complete held answer, or nullptr.
    HeldAnswer* held() { return held_complete_ ? &held_ : nullptr; }
    const HeldAnswer* held() const { return held_complete_ ? &held_ : nullptr; }

    // The held answer has gone to the client: the session goes on.
    void release_held(SessionOutput* out);

    // The held answer goes to the client untagged (not classified, or not
    // the whole message), with every verdict field a sender wrote in its
    // header renamed, so that none passes for ours; then release_held.
    void pass_on_held(SessionOutput* out);

    // The server has closed: whatever it sent of an unfinished answer goes
    // to the client as it came (a held one untagged, as pass_on_held).
    void server_closed(SessionOutput* out);

    // Commands sent on whose answers have not been passed on yet.
    std::size_t commands_waiting() const { return waiting_.size(); }

    // The client is owed an answer: a command of its own waits for one, and
    // it owes no SASL response itself.
    bool answer_owed() const { return !waiting_.empty() && responses_owed_ == 0; }

    // Part of a client's line has come, not its end: a command line, a SASL
    // response, or the rest of a line too long for a command.
    bool client_line_open() const
    {
        return !client_line_.empty() || client_state_ == ClientState::overlong_passed
            || client_state_ == ClientState::overlong_dropped
            || client_state_ == ClientState::response;
    }

    // The client has sent an STLS the proxy takes: nothing more of the
    // client's plain stream counts (what follows STLS in it is dropped, so
    // no one can slip commands in ahead of the TLS session), and none of it
    // may be read until TLS has begun.
    bool client_paused() const { return client_state_ == ClientState::paused; }

    // The client has sent QUIT on to the server: the session ends by its
    // wish, whichever side closes first.
    bool client_quit() const { return client_quit_; }

    // TLS now carries the client's leg: its commands are read again, STLS
    // is no longer offered, and a login is taken.
    void client_tls_started();

    // The user name the client logged in with (see login_name_in); empty
    // before a login, or when its command did not name one (a SASL
    // exchange).
    const std::string& login_name() const { return login_name_; }

private:
    // How the client's stream is being read.
    enum class ClientState {
        command_line,      // a command line, its start in client_line_
        overlong_passed,   // passing on the rest of a line too long for a command
        overlong_dropped,  // dropping it instead: a login refused here
        response,          // passing on a SASL response, of whatever length
        paused,            // STLS taken: nothing more is read until TLS is up
    };

    enum class ServerState {
        status_line,      // collecting the next answer's status line
        status_overlong,  // passing on the rest of a status line too long to read
        streamed_body,    // passing on a multi-line body up to its end
        capability_body,  // passing on CAPA's lines, one at a time
        held_body,        // collecting a RETR or TOP answer
    };

    // Appends the held status line and body to the client's output, the
    // body's forged verdict fields renamed.
    void append_held_untagged(SessionOutput* out);
    // Take the client's bytes from `pos` in the state they are read in; each
    // returns where it stopped.
    std::size_t take_command_bytes(std::string_view bytes, std::size_t pos, SessionOutput* out);
    std::size_t take_rest_of_line(std::string_view bytes, std::size_t pos, SessionOutput* out);
    void client_line(std::string_view line, SessionOutput* out);
    // Takes the start of a line too long for a command, in client_line_;
    // true when the line is refused here and its rest is to be dropped.
    bool overlong_line(SessionOutput* out);
    void queue_command(const Pop3Command& command, SessionOutput* out);
    // Answers a command the proxy answers itself; false for any other.
    bool answer_here(AnswerShape shape, SessionOutput* out);
    // A capability taken out of the CAPA answer.
    bool dropped_capability(std::string_view line) const;
    void begin_answer(std::string_view line, bool whole, SessionOutput* out);
    void answered(SessionOutput* out);
    std::size_t take_status(std::string_view bytes, SessionOutput* out);
    std::size_t take_streamed(std::string_view bytes, SessionOutput* out);
    std::size_t take_capabilities(std::string_view bytes, SessionOutput* out);
    std::size_t take_held(std::string_view bytes, SessionOutput* out);
    void capability_line(std::string_view line, SessionOutput* out);

    std::deque<Pop3Command> waiting_;
    bool offer_stls_;
    bool login_needs_tls_;  // until TLS is up, no login is taken
    bool logged_in_ = false;
    std::string login_candidate_;  // named by the last login command sent on
    std::string login_name_;       // the one whose login the server took

    // Client side.
    ClientState client_state_ = ClientState::command_line;
    std::string client_line_;
    std::size_t responses_owed_ = 0;  // SASL challenges the client has still to answer
    bool client_quit_ = false;

    // Server side.
    ServerState state_ = ServerState::status_line;
    std::string status_;
    ServerState overlong_next_ = ServerState::status_line;  // after an overlong status line
    AnswerEnd end_;
    std::string capability_;
    bool capability_overlong_ = false;
    HeldAnswer held_;
    bool held_complete_ = false;
    std::size_t held_limit_;
};

}  // namespace vandrel
