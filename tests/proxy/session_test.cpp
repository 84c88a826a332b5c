// The POP3 session engine alone: scripted exchanges between a client and a
// server, each fed whole, cut in two at every byte, and a byte at a time,
// must give the same bytes to both peers in the same order.
#include "proxy/login_name.hpp"
#include "proxy/session.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vandrel {
namespace {

struct Step {
    bool from_client;
    std::string bytes;
};

struct Result {
    std::string to_server;
    std::string to_client;
    std::vector<std::string> refused;
};

// Stands in for the connection: a held answer reaches the client as
// "[status|body]", so the test sees where it was answered and what it held.
void answer_held(Pop3Session& session, SessionOutput* out)
{
    HeldAnswer* held = session.held();
    out->to_client += "[" + held->status_line + "|" + held->body + "]";
    if (held->shape == AnswerShape::top)
        out->to_client += "{top " + std::to_string(held->top_lines) + "}";
    session.release_held(out);
}

void feed_server(Pop3Session& session, std::string_view piece, SessionOutput* out)
{
    std::size_t used = 0;
    for (int guard = 0; guard < 10000; ++guard) {
        used += session.from_server(piece.substr(used), out);
        if (session.held())
            answer_held(session, out);
        else if (used == piece.size())
            return;
        else
            ADD_FAILURE() << "bytes left over with nothing held";
        if (used == piece.size())
            return;
    }
    ADD_FAILURE() << "no progress";
}

// Runs the steps, each cut into pieces of at most `piece` bytes (0: whole),
// or cut once at `cut` when given.
Result run(const std::vector<Step>& steps, std::size_t piece, std::size_t cut = 0,
           bool server_closes = false)
{
    Pop3Session session;
    SessionOutput out;
    for (const Step& step : steps) {
        std::vector<std::string_view> pieces;
        std::string_view bytes = step.bytes;
        if (cut > 0 && cut < bytes.size()) {
            pieces = {bytes.substr(0, cut), bytes.substr(cut)};
        } else if (piece == 0) {
            pieces = {bytes};
        } else {
            for (std::size_t at = 0; at < bytes.size(); at += piece)
                pieces.push_back(bytes.substr(at, piece));
        }
        for (std::string_view p : pieces) {
            if (step.from_client)
                session.from_client(p, &out);
            else
                feed_server(session, p, &out);
        }
    }
    if (server_closes)
        session.server_closed(&out);
    return {out.to_server, out.to_client, out.refused_retrievals};
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string to_server;
    std::string to_client;
};

const std::string greeting = "+OK Dovecot ready.\r\n";
const std::string body1 = "From: a@b\r\nSubject: one\r\n\r\n..dot line\r\n+OK 12 octets\r\n.\r\n";
const std::string body2 = "From: c@d\r\n\r\n-ERR not really\r\n.\r\n";

std::vector<Case> cases()
{
    return {
        {"retr_dele_quit_in_one_segment",
         {{true, "RETR 1\r\nDELE 1\r\nQUIT\r\n"},
          {false,
           greeting + "+OK 61 octets\r\n" + body1 + "+OK Marked to be deleted.\r\n"
               + "+OK Logging out, messages deleted.\r\n"}},
         "RETR 1\r\nDELE 1\r\nQUIT\r\n",
         greeting + "[+OK 61 octets\r\n|" + body1 + "]+OK Marked to be deleted.\r\n"
             + "+OK Logging out, messages deleted.\r\n"},
        {"two_retr_pipelined",
         {{true, "RETR 1\r\nretr 2\r\n"},
          {false, greeting + "+OK 61 octets\r\n" + body1 + "+OK\r\n" + body2}},
         "RETR 1\r\nretr 2\r\n",
         greeting + "[+OK 61 octets\r\n|" + body1 + "][+OK\r\n|" + body2 + "]"},
        {"retr_then_noop_then_retr",
         {{false, greeting},
          {true, "RETR 2\r\nNOOP\r\n"},
          {false, "+OK 34 octets\r\n" + body2 + "+OK\r\n"},
          {true, "RETR 1\r\n"},
          {false, "+OK 61 octets\r\n" + body1}},
         "RETR 2\r\nNOOP\r\nRETR 1\r\n",
         greeting + "[+OK 34 octets\r\n|" + body2 + "]+OK\r\n[+OK 61 octets\r\n|" + body1 + "]"},
        {"other_multi_line_answers_stream_and_body_lines_stay_body",
         {{true, "LIST\r\nUIDL 1\r\nTOP\r\nRETR 9\r\nAUTH\r\n"},
          {false,
           greeting + "+OK 2 messages:\r\n1 61\r\n+OK 2 34\r\n.\r\n+OK 1 abc\r\n"
               + "-ERR Invalid arguments\r\n-ERR There's no message 9.\r\n"
               + "+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n"}},
         "LIST\r\nUIDL 1\r\nTOP\r\nRETR 9\r\nAUTH\r\n",
         greeting + "+OK 2 messages:\r\n1 61\r\n+OK 2 34\r\n.\r\n+OK 1 abc\r\n"
             + "-ERR Invalid arguments\r\n-ERR There's no message 9.\r\n"
             + "+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n"},
        {"capa_loses_stls_and_stls_is_answered_here_in_turn",
         {{true, "CAPA\r\nSTLS\r\nNOOP\r\nstls\r\n"},
          {false,
           greeting + "+OK\r\nCAPA\r\nTOP\r\nSTLS\r\nPIPELINING\r\nstls\r\nUSER\r\n.\r\n"
               + "+OK\r\n"}},
         "CAPA\r\nNOOP\r\n",
         greeting + "+OK\r\nCAPA\r\nTOP\r\nPIPELINING\r\nUSER\r\n.\r\n" + std::string(stls_refusal)
             + "+OK\r\n" + std::string(stls_refusal)},
        {"sasl_responses_are_not_commands",
         {{true, "AUTH PLAIN\r\n"},
          {false, greeting + "+ \r\n"},
          {true, "RETR\r\n"},  // a base64 response that reads like a command
          {false, "+OK Logged in.\r\n"},
          {true, "AUTH LOGIN\r\n"},
          {false, "+ VXNlcm5hbWU6\r\n"},
          {true, "cmVhZGVy\r\n"},
          {false, "+ UGFzc3dvcmQ6\r\n"},
          {true, "TOP 1 0\r\n"},
          {false, "-ERR [AUTH] Authentication failed.\r\n"},
          {true, "AUTH PLAIN AHJlYWRlcgBwdw==\r\nRETR 1\r\n"},
          {false, "+OK Logged in.\r\n+OK 61 octets\r\n" + body1}},
         "AUTH PLAIN\r\nRETR\r\nAUTH LOGIN\r\ncmVhZGVy\r\nTOP 1 0\r\n"
         "AUTH PLAIN AHJlYWRlcgBwdw==\r\nRETR 1\r\n",
         greeting + "+ \r\n+OK Logged in.\r\n+ VXNlcm5hbWU6\r\n+ UGFzc3dvcmQ6\r\n"
             + "-ERR [AUTH] Authentication failed.\r\n+OK Logged in.\r\n[+OK 61 octets\r\n|" + body1
             + "]"},
        {"top_is_held_with_its_line_count",
         {{true, "TOP 1 0\r\nTOP 2 99999999\r\n"},
          {false, greeting + "+OK\r\nFrom: a@b\r\n\r\n.\r\n+OK\r\n" + body2}},
         "TOP 1 0\r\nTOP 2 99999999\r\n",
         greeting + "[+OK\r\n|From: a@b\r\n\r\n.\r\n]{top 0}[+OK\r\n|" + body2 + "]{top 99999999}"},
        {"status_line_without_blank_and_answer_with_bare_lf_end",
         {{true, "RETR 1\r\nNOOP\r\n"}, {false, greeting + "+OK\r\nA: b\r\n\r\nx\r\n.\n+OK\r\n"}},
         "RETR 1\r\nNOOP\r\n",
         greeting + "[+OK\r\n|A: b\r\n\r\nx\r\n.\n]+OK\r\n"},
        {"unasked_answers_pass_on",
         {{false, greeting + "-ERR Disconnected for inactivity.\r\n"}},
         "",
         greeting + "-ERR Disconnected for inactivity.\r\n"},
    };
}

TEST(Pop3Session, EveryAnswerInOrderHoweverTheStreamsAreCut)
{
    for (const Case& c : cases()) {
        std::size_t longest = 0;
        for (const Step& step : c.steps)
            longest = std::max(longest, step.bytes.size());
        Result whole = run(c.steps, 0);
        EXPECT_EQ(whole.to_server, c.to_server) << c.name;
        EXPECT_EQ(whole.to_client, c.to_client) << c.name;
        Result bytewise = run(c.steps, 1);
        EXPECT_EQ(bytewise.to_server, c.to_server) << c.name << " a byte at a time";
        EXPECT_EQ(bytewise.to_client, c.to_client) << c.name << " a byte at a time";
        for (std::size_t cut = 1; cut < longest; ++cut) {
            Result r = run(c.steps, 0, cut);
            ASSERT_EQ(r.to_server, c.to_server) << c.name << " cut at " << cut;
            ASSERT_EQ(r.to_client, c.to_client) << c.name << " cut at " << cut;
        }
    }
}

TEST(Pop3Session, RefusedRetrievalsAreReportedWithTheirLine)
{
    Result r = run({{true, "RETR 9\r\nTOP 9 1\r\nNOOP\r\n"},
                    {false, greeting + "-ERR no such message\r\n-ERR no such\r\n-ERR x\r\n"}},
                   0);
    ASSERT_EQ(r.refused.size(), 1u);
    EXPECT_EQ(r.refused[0], "-ERR no such message\r\n");
}

TEST(Pop3Session, OverlongLinesPassButAreNeverActedOn)
{
    // A command line beyond POP3's 255 octets: passed on, its answer taken
    // for one line, so the RETR after it still finds its own answer.
    std::string long_retr = "RETR 1 " + std::string(300, 'x') + "\r\n";
    Result r = run({{true, long_retr + "RETR 1\r\n"},
                    {false, greeting + "-ERR Line too long\r\n+OK 34 octets\r\n" + body2}},
                   100);
    EXPECT_EQ(r.to_server, long_retr + "RETR 1\r\n");
    EXPECT_EQ(r.to_client, greeting + "-ERR Line too long\r\n[+OK 34 octets\r\n|" + body2 + "]");

    // A status line beyond 512 octets cannot be rewritten: its answer goes
    // on untouched, and the session keeps its place.
    std::string long_status = "+OK 34 " + std::string(600, 'y') + "\r\n";
    r = run({{true, "RETR 2\r\nNOOP\r\n"}, {false, greeting + long_status + body2 + "+OK\r\n"}},
            64);
    EXPECT_EQ(r.to_client, greeting + long_status + body2 + "+OK\r\n");
}

// A client's line is held only while it can still be a command: at 255
// octets without its end (POP3's bound) it goes on to the server, and so
// does the rest as it comes, however long; nothing of it is held.
TEST(Pop3Session, AnUnfinishedLineIsForwardedOnceTooLongForACommand)
{
    Pop3Session session;
    SessionOutput out;
    const std::string start(max_command_line - 1, 'x');
    session.from_client(start, &out);
    EXPECT_EQ(out.to_server, "");  // still a command, maybe
    EXPECT_TRUE(session.client_line_open());
    session.from_client("x", &out);
    EXPECT_EQ(out.to_server, start + "x");  // no longer one
    const std::string piece(4096, 'z');
    for (int i = 0; i < 256; ++i)
        session.from_client(piece, &out);
    EXPECT_EQ(out.to_server.size(), max_command_line + 256 * piece.size());
    EXPECT_TRUE(session.client_line_open());
    session.from_client("z\r\nNOOP\r\n", &out);
    EXPECT_TRUE(out.to_server.ends_with(piece + "z\r\nNOOP\r\n"));
    EXPECT_FALSE(session.client_line_open());
    // The greeting, the long line's answer, the NOOP's.
    EXPECT_EQ(session.commands_waiting(), 3u);
}

TEST(Pop3Session, ServerClosingMidAnswerPassesOnWhatItSent)
{
    const std::string partial = "+OK 61 octets\r\n" + body1.substr(0, 20);
    Result r = run({{true, "RETR 1\r\n"}, {false, greeting + partial}}, 7, 0, true);
    EXPECT_EQ(r.to_client, greeting + partial);
}

// An answer larger than what may be held goes on as it comes, whole and
// unclassified; the session keeps its place for the next.
TEST(Pop3Session, AnAnswerPastTheHeldLimitGoesOnUnheld)
{
    Pop3Session session(ClientStls::none, 40);
    SessionOutput out;
    session.from_client("RETR 1\r\nRETR 2\r\nNOOP\r\n", &out);
    const std::string big = "+OK 61 octets\r\n" + body1;
    const std::string small = "+OK 20 octets\r\nA: b\r\n\r\nshort\r\n.\r\n";
    std::string server = greeting + big + small + "+OK\r\n";
    for (std::size_t at = 0; at < server.size(); at += 16)
        feed_server(session, std::string_view(server).substr(at, 16), &out);
    EXPECT_EQ(out.unheld_answers, 1u);
    EXPECT_EQ(out.to_client,
              greeting + big + "[+OK 20 octets\r\n|A: b\r\n\r\nshort\r\n.\r\n]+OK\r\n");
}

// What goes on untagged of a held answer (too large to hold, or cut off by
// the server's close) carries no verdict a sender forged in its header.
TEST(Pop3Session, HeldAnswersPassedOnUntaggedHaveForgedVerdictsRenamed)
{
    const std::string head = "+OK 80 octets\r\n";
    const std::string forged = "X-Bogosity: No\r\nA: b\r\n\r\nX-Bogosity: body line\r\n";
    const std::string renamed = "X-Not-Ours: No\r\nA: b\r\n\r\nX-Bogosity: body line\r\n";

    Pop3Session over_limit(ClientStls::none, 40);
    SessionOutput out;
    over_limit.from_client("RETR 1\r\n", &out);
    feed_server(over_limit, greeting + head + forged, &out);
    feed_server(over_limit, "more of the body\r\n.\r\n", &out);
    EXPECT_EQ(out.unheld_answers, 1u);
    EXPECT_EQ(out.to_client, greeting + head + renamed + "more of the body\r\n.\r\n");

    Result r = run({{true, "RETR 1\r\n"}, {false, greeting + head + forged}}, 0, 0, true);
    EXPECT_EQ(r.to_client, greeting + head + renamed);
}

TEST(Pop3Session, CountsTheCommandsStillWaiting)
{
    Pop3Session session;
    SessionOutput out;
    session.from_client("NOOP\r\nRETR 1\r\nSTLS\r\nNOO", &out);
    EXPECT_EQ(session.commands_waiting(), 4u);  // the greeting, NOOP, RETR, STLS
    session.from_server(greeting + "+OK\r\n", &out);
    EXPECT_EQ(session.commands_waiting(), 2u);
}

// What the connection's times go by: an answer owed to the client (no idle
// time runs), and a client's line begun but not ended (its own time runs).
TEST(Pop3Session, TellsWhetherAnAnswerIsOwedAndALineIsOpen)
{
    struct State {
        bool from_client;
        std::string bytes;
        bool owed;
        bool line_open;
    };
    const State steps[] = {
        {false, greeting, false, false},
        {true, "NOO", false, true},
        {true, "P\r\n", true, false},
        {false, "+OK\r\n", false, false},
        {true, "AUTH PLAIN\r\n", true, false},
        {false, "+ \r\n", false, false},  // the client owes its response
        {true, "dGVz", true, true},
        {true, "dA==\r\n", true, false},
        {false, "+OK Logged in.\r\n", false, false},
        {true, "LIST " + std::string(300, '1'), true, true},  // too long for a command
        {true, "\r\n", true, false},
        {false, "-ERR Line too long\r\n", false, false},
    };
    Pop3Session session;
    SessionOutput out;
    EXPECT_TRUE(session.answer_owed());  // the greeting
    for (const State& step : steps) {
        if (step.from_client)
            session.from_client(step.bytes, &out);
        else
            session.from_server(step.bytes, &out);
        EXPECT_EQ(session.answer_owed(), step.owed) << step.bytes;
        EXPECT_EQ(session.client_line_open(), step.line_open) << step.bytes;
    }
}

// Where a login needs TLS (a listener beyond loopback), none is taken in
// plain: USER, PASS, APOP and AUTH are refused here, never sent on, and
// CAPA offers neither USER nor SASL; once TLS is up, all of them pass.
TEST(Pop3Session, BeforeTlsWhereALoginNeedsItNoneIsTaken)
{
    const std::string refusal(plaintext_login_refusal);
    Pop3Session session(ClientStls::required);
    SessionOutput out;
    session.from_client("CAPA\r\nUSER me\r\nPASS secret\r\nAPOP me 0123\r\nAUTH\r\n"
                        "AUTH PLAIN AHUAcA==\r\nauth login\r\nNOOP\r\n",
                        &out);
    session.from_server(
        greeting + "+OK\r\nTOP\r\nUSER\r\nSASL PLAIN LOGIN\r\nsasl x\r\n.\r\n+OK\r\n", &out);
    EXPECT_EQ(out.to_server, "CAPA\r\nNOOP\r\n");
    EXPECT_EQ(out.to_client, greeting + "+OK\r\nTOP\r\nSTLS\r\n.\r\n" + refusal + refusal + refusal
                                 + refusal + refusal + refusal + "+OK\r\n");
    EXPECT_EQ(session.commands_waiting(), 0u);

    // A login too long for a command line (a SASL token, say) is no exception.
    out = SessionOutput{};
    const std::string token(400, 'x');
    session.from_client("AUTH XOAUTH2 " + token.substr(0, 300), &out);
    session.from_client(token.substr(300) + "\r\nPASS " + token + "\r\nNOOP\r\n", &out);
    session.from_server("+OK\r\n", &out);
    EXPECT_EQ(out.to_server, "NOOP\r\n");
    EXPECT_EQ(out.to_client, refusal + refusal + "+OK\r\n");

    out = SessionOutput{};
    session.from_client("STLS\r\n", &out);
    EXPECT_EQ(out.to_client, std::string(stls_acceptance));
    EXPECT_TRUE(out.start_client_tls);
    session.client_tls_started();

    out = SessionOutput{};
    session.from_client("CAPA\r\nUSER me\r\nPASS secret\r\n", &out);
    session.from_server("+OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n+OK\r\n+OK Logged in.\r\n", &out);
    EXPECT_EQ(out.to_server, "CAPA\r\nUSER me\r\nPASS secret\r\n");
    EXPECT_EQ(out.to_client, "+OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n+OK\r\n+OK Logged in.\r\n");
}

// RFC 2595 allows STLS only before login: after a login's "+OK" (PASS,
// APOP, or the end of an AUTH exchange) it is refused, in its turn, and the
// client's commands are read again; a login that failed leaves STLS open.
TEST(Pop3Session, StlsAfterALoginIsRefused)
{
    struct LoginCase {
        const char* name;
        std::vector<Step> login;
        bool stls_taken;
    };
    const LoginCase cases[] = {
        {"user_pass", {{true, "USER me\r\nPASS pw\r\n"}, {false, "+OK\r\n+OK in\r\n"}}, false},
        {"pipelined", {{true, "USER me\r\nPASS pw\r\nSTLS\r\n"}, {false, "+OK\r\n+OK in\r\n"}},
         false},
        {"apop", {{true, "APOP me 0123\r\n"}, {false, "+OK maildrop locked\r\n"}}, false},
        {"auth",
         {{true, "AUTH PLAIN\r\n"}, {false, "+ \r\n"}, {true, "AHUAcA==\r\n"}, {false, "+OK\r\n"}},
         false},
        {"failed_pass", {{true, "USER me\r\nPASS pw\r\n"}, {false, "+OK\r\n-ERR no\r\n"}}, true},
        {"user_only", {{true, "USER me\r\n"}, {false, "+OK\r\n"}}, true},
    };
    for (const LoginCase& c : cases) {
        Pop3Session session(ClientStls::offered);
        SessionOutput out;
        session.from_server(greeting, &out);
        bool stls_sent = false;
        for (const Step& step : c.login) {
            if (step.from_client) {
                session.from_client(step.bytes, &out);
                stls_sent = stls_sent || step.bytes.find("STLS") != std::string::npos;
            } else {
                session.from_server(step.bytes, &out);
            }
        }
        if (!stls_sent)
            session.from_client("STLS\r\n", &out);
        EXPECT_EQ(out.start_client_tls, c.stls_taken) << c.name;
        EXPECT_EQ(out.to_client.ends_with(c.stls_taken ? stls_acceptance : stls_after_login), true)
            << c.name << ": " << out.to_client;
        EXPECT_EQ(out.to_server.find("STLS"), std::string::npos) << c.name;
        if (!c.stls_taken) {
            // Served on in plain, as before.
            EXPECT_FALSE(session.client_paused()) << c.name;
            session.from_client("NOOP\r\n", &out);
            EXPECT_TRUE(out.to_server.ends_with("NOOP\r\n")) << c.name;
        }
    }
}

// The account a message came from names the user of the login the server
// took: USER's name once PASS is taken, APOP's, AUTH PLAIN's identity.
TEST(Pop3Session, TheLoginNameIsTheOneTheServerTook)
{
    struct LoginCase {
        const char* name;
        std::vector<Step> login;
        std::string user;
        ClientStls stls = ClientStls::none;
    };
    const LoginCase cases[] = {
        {"user_pass", {{true, "USER me\r\nPASS pw\r\n"}, {false, "+OK\r\n+OK in\r\n"}}, "me"},
        {"apop", {{true, "APOP me@example.org 0123\r\n"}, {false, "+OK locked\r\n"}},
         "me@example.org"},
        {"auth_plain_initial", {{true, "AUTH PLAIN AHVzZXIAcGFzcw==\r\n"}, {false, "+OK\r\n"}},
         "user"},
        {"auth_plain_as_another", {{true, "AUTH PLAIN Ym9zcwBtZQBwdw==\r\n"}, {false, "+OK\r\n"}},
         "boss"},
        {"auth_challenge",
         {{true, "AUTH PLAIN\r\n"}, {false, "+ \r\n"}, {true, "AHVzZXIAcGFzcw==\r\n"},
          {false, "+OK\r\n"}},
         ""},
        {"failed_pass", {{true, "USER me\r\nPASS pw\r\n"}, {false, "+OK\r\n-ERR no\r\n"}}, ""},
        {"second_try",
         {{true, "USER me\r\nPASS pw\r\nUSER you\r\nPASS pw\r\n"},
          {false, "+OK\r\n-ERR no\r\n+OK\r\n+OK in\r\n"}},
         "you"},
        {"user_only", {{true, "USER me\r\n"}, {false, "+OK\r\n"}}, ""},
        {"refused_before_tls", {{true, "USER me\r\nPASS pw\r\n"}}, "", ClientStls::required},
    };
    for (const LoginCase& c : cases) {
        Pop3Session session(c.stls);
        SessionOutput out;
        session.from_server(greeting, &out);
        for (const Step& step : c.login) {
            if (step.from_client)
                session.from_client(step.bytes, &out);
            else
                session.from_server(step.bytes, &out);
        }
        EXPECT_EQ(session.login_name(), c.user) << c.name;
    }
}

TEST(LoginName, TheNameALoginCommandNames)
{
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {"USER me\r\n", "me"},
        {"user  me@example.org\r\n", "me@example.org"},
        {"APOP me c4c9334bac560ecc979e58001b3e22fb\r\n", "me"},
        {"AUTH PLAIN AHVzZXIAcGFzcw==\r\n", "user"},
        {"auth plain Ym9zcwBtZQBwdw==", "boss"},
        {"AUTH PLAIN AHVzZXI=\r\n", std::nullopt},    // no second NUL: no identity
        {"AUTH PLAIN !!!!\r\n", std::nullopt},        // no base64
        {"AUTH PLAIN AHVzZXIAcGFzcw\r\n", std::nullopt},  // not a whole block
        {"AUTH PLAIN\r\n", std::nullopt},
        {"AUTH LOGIN dXNlcg==\r\n", std::nullopt},
        {"PASS secret\r\n", std::nullopt},
        {"USER\r\n", std::nullopt},
        {"USER " + std::string(longest_login_name + 1, 'u') + "\r\n", std::nullopt},
        {"RETR 1\r\n", std::nullopt},
    };
    for (const auto& [line, name] : rows)
        EXPECT_EQ(login_name_in(line), name) << line;
}

// With TLS of its own for clients, the proxy offers STLS in the CAPA
// answer and takes the command itself, in its turn; what a client sends
// behind STLS in plain is dropped, so nothing can be slipped in ahead of
// the TLS session; once TLS is on, STLS is neither offered nor taken.
TEST(Pop3Session, OfferedStlsIsTakenInItsTurnAndNothingBehindItCounts)
{
    Pop3Session session(ClientStls::offered);
    SessionOutput out;
    session.from_client("CAPA\r\nSTLS\r\nUSER slipped-in\r\n", &out);
    EXPECT_TRUE(session.client_paused());
    session.from_client("PASS more\r\n", &out);
    EXPECT_EQ(out.to_server, "CAPA\r\n");
    session.from_server(greeting + "+OK\r\nTOP\r\nSTLS\r\nUSER\r\n", &out);
    EXPECT_FALSE(out.start_client_tls);  // its turn comes after CAPA's end
    session.from_server(".\r\n", &out);
    EXPECT_EQ(out.to_client,
              greeting + "+OK\r\nTOP\r\nUSER\r\nSTLS\r\n.\r\n" + std::string(stls_acceptance));
    EXPECT_TRUE(out.start_client_tls);
    EXPECT_EQ(session.commands_waiting(), 0u);

    session.client_tls_started();
    out = SessionOutput{};
    EXPECT_FALSE(session.client_paused());
    session.from_client("STLS\r\nCAPA\r\n", &out);
    session.from_server("+OK\r\nUSER\r\nSTLS\r\n.\r\n", &out);
    EXPECT_EQ(out.to_server, "CAPA\r\n");
    EXPECT_EQ(out.to_client, std::string(stls_refusal) + "+OK\r\nUSER\r\n.\r\n");
    EXPECT_FALSE(out.start_client_tls);
}

}  // namespace
}  // namespace vandrel
