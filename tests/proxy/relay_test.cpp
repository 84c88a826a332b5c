// A relayed connection on real sockets. Both ends are SEQPACKET socket
// pairs so that every piece the test sends is exactly one segment for the
// relay that receives it: the cut of a command or an answer is the test's
// to choose.
#include "proxy/relay.hpp"

#include "proxy/connection_setup.hpp"
#include "proxy/multiline.hpp"
#include "proxy/screen.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vandrel {
namespace {

using namespace std::chrono_literals;

// The classifier the legs call: tags the message with a header and answers
// with the verdict the test chose, recording what it was given.
std::mutex seen_mutex;
std::vector<std::string> seen_messages;
std::vector<std::string> seen_accounts;
std::atomic<int> next_verdict{static_cast<int>(Category::NONSPAM)};
const std::string tag = "X-Bogosity: No, tests=bogofilter\r\n";

// The message itself, as the daemon gets it: dot-stuffing off, no
// terminating line.
std::string unstuffed(std::string_view answer)
{
    std::string message;
    unstuff(without_terminating_line(answer), 4096, [&](std::string_view piece) {
        message.append(piece);
        return true;
    });
    return message;
}

// A tagged copy as the daemon leaves it: a file holding these bytes.
TaggedCopy copy_holding(const std::string& bytes)
{
    TaggedCopy copy;
    copy.file.reset(memfd_create("tagged", MFD_CLOEXEC));
    EXPECT_EQ(write(copy.file.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    lseek(copy.file.get(), 0, SEEK_SET);
    copy.size = bytes.size();
    return copy;
}

Category tagging_classifier(std::string_view answer, std::string_view account, TaggedCopy* tagged)
{
    {
        std::lock_guard lock(seen_mutex);
        seen_messages.emplace_back(answer);
        seen_accounts.emplace_back(account);
    }
    auto verdict = static_cast<Category>(next_verdict.load());
    if (verdict != Category::ERROR)
        *tagged = copy_holding(tag + unstuffed(answer));
    return verdict;
}

std::string row_text(int row)
{
    screen_lock();
    std::string text;
    for (int column = 1; column <= 94; ++column)
        text += static_cast<char>(cell_character(cell_at(screen_cells(), row, column)));
    screen_unlock();
    return text;
}

std::uint8_t row_attribute(int row, int column)
{
    screen_lock();
    std::uint8_t attribute = cell_attribute(cell_at(screen_cells(), row, column));
    screen_unlock();
    return attribute;
}

bool wait_readable(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

class Relay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        screen_set_output(-1);
        screen_open(32, 96);
        screen_paint(8, 0);
        set_relay_classifier(tagging_classifier);
    }

    void SetUp() override
    {
        {
            std::lock_guard lock(seen_mutex);
            seen_messages.clear();
            seen_accounts.clear();
        }
        next_verdict = static_cast<int>(Category::NONSPAM);
        // A blank log line, so that earlier tests' lines are not read here.
        screen_log(log_region, 0, "%s", "");
        int client_pair[2];
        int server_pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, client_pair), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, server_pair), 0);
        client_ = client_pair[0];
        server_ = server_pair[0];
        sockaddr_in client_address{};
        client_address.sin_family = AF_INET;
        sockaddr_in server_address{};
        server_address.sin_family = AF_INET;
        server_address.sin_port = htons(110);
        inet_pton(AF_INET, "192.168.1.10", &server_address.sin_addr);
        ASSERT_EQ(start_relay(make_connection(UniqueFd(client_pair[1]), client_address,
                                              UniqueFd(server_pair[1]), server_address)),
                  0);
        server_sends({greeting});
        ASSERT_EQ(receive(client_, greeting.size()), greeting);
    }

    static constexpr std::string_view greeting = "+OK ready\r\n";

    void TearDown() override
    {
        close(client_);
        close(server_);
        // The legs end on their own; wait, so that nothing of this test's
        // connection (its statistics line) shows in the next one.
        EXPECT_TRUE(wait_for([] { return relay_connections.load() == 0; }));
    }

    static bool wait_for(const std::function<bool()>& done)
    {
        for (int i = 0; i < 500; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    static bool wait_until_row(int row, const std::string& text)
    {
        return wait_for([&] { return row_text(row).substr(0, text.size()) == text; });
    }

    // The client sends commands, cut where the test says, and the server
    // has them all before it answers.
    void client_sends(const std::string& commands, std::size_t cut = 0)
    {
        std::vector<std::string> pieces{commands};
        if (cut > 0 && cut < commands.size())
            pieces = {commands.substr(0, cut), commands.substr(cut)};
        for (const auto& piece : pieces)
            ASSERT_EQ(send(client_, piece.data(), piece.size(), 0),
                      static_cast<ssize_t>(piece.size()));
        EXPECT_EQ(receive(server_, commands.size()), commands);
    }

    void server_sends(std::initializer_list<std::string_view> segments)
    {
        server_sends(std::vector<std::string_view>(segments));
    }

    template <typename Piece>
    void server_sends(const std::vector<Piece>& segments)
    {
        for (const auto& segment : segments)
            ASSERT_EQ(send(server_, segment.data(), segment.size(), 0),
                      static_cast<ssize_t>(segment.size()));
    }

    // Everything that arrives at `fd` until `expected` bytes are there, or
    // nothing more comes for a while.
    static std::string receive(int fd, std::size_t expected,
                               std::chrono::milliseconds quiet = 2000ms)
    {
        std::string got;
        // Room for the largest record the relay sends.
        std::vector<char> buf(256 * 1024);
        while (got.size() < expected && wait_readable(fd, quiet)) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got.append(buf.data(), static_cast<std::size_t>(n));
        }
        return got;
    }

    // Closes one end and waits until the relay has closed the other.
    static bool ends_after_close(int closed, int other)
    {
        shutdown(closed, SHUT_RDWR);
        char buf[256];
        for (int i = 0; i < 100; ++i) {
            if (!wait_readable(other, 100ms))
                continue;
            if (recv(other, buf, sizeof buf, 0) <= 0)
                return true;
        }
        return false;
    }

    int client_ = -1;
    int server_ = -1;
};

// What the client gets for an answer whose body the server sent as
// `collected`: the status line with the tagged message's own size, then the
// tagged message stuffed again.
std::string tagged_answer(const std::string& status_rest, const std::string& collected)
{
    std::string message = tag + unstuffed(collected);
    DotStuffer stuffer;
    std::string stuffed;
    stuffer.stuff(message, &stuffed);
    stuffer.finish(&stuffed);
    // A status line with nothing after its count keeps that shape.
    std::string rest = status_rest.empty() ? "\r\n" : " " + status_rest;
    return "+OK " + std::to_string(message.size()) + rest + stuffed;
}

const std::string body = "From: a@b\r\nSubject: hi\r\n\r\nline one\r\n..dot line\r\nend\r\n.\r\n";

TEST_F(Relay, RetrAnswerCutAtEveryByteComesTaggedUnderARewrittenStatusLine)
{
    const std::string status = "+OK " + std::to_string(body.size() - 3) + " octets\r\n";
    const std::string answer = status + body + "+OK\r\n";  // the NOOP's answer follows at once
    const std::string commands = "RETR 1\r\nNOOP\r\n";
    // Every cut into two segments, and the whole answer one byte per segment.
    std::vector<std::vector<std::string>> cuttings;
    for (std::size_t cut = 1; cut < answer.size(); ++cut)
        cuttings.push_back({answer.substr(0, cut), answer.substr(cut)});
    std::vector<std::string> bytes;
    for (std::size_t i = 0; i < answer.size(); ++i)
        bytes.push_back(answer.substr(i, 1));
    cuttings.push_back(bytes);
    cuttings.push_back({answer});

    std::size_t round = 0;
    for (const auto& segments : cuttings) {
        // The two pipelined commands are cut at every byte in turn as well.
        client_sends(commands, round++ % commands.size());
        std::vector<std::string_view> views(segments.begin(), segments.end());
        server_sends(views);
        std::string expected = tagged_answer("octets\r\n", body) + "+OK\r\n";
        EXPECT_EQ(receive(client_, expected.size()), expected)
            << "first segment: " << segments.front().size() << " bytes of " << segments.size();
    }
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen_messages.size(), cuttings.size());
    for (const auto& message : seen_messages)
        EXPECT_EQ(message, body);
}

TEST_F(Relay, NothingReachesTheClientBeforeTheTerminatingLine)
{
    client_sends("retr 1\r\n");  // lower case counts
    server_sends({"+OK 57 octets\r\n", body.substr(0, 20)});
    EXPECT_EQ(receive(client_, 1, 200ms), "");
    server_sends({body.substr(20)});
    std::string expected = tagged_answer("octets\r\n", body);
    EXPECT_EQ(receive(client_, expected.size()), expected);
}

TEST_F(Relay, OtherAnswersPassThroughUnchanged)
{
    struct Case {
        const char* command;
        std::vector<std::string_view> answer;
    };
    const Case cases[] = {
        {"TOP 1 0\r\n", {"+OK top follows\r\n", "From: a@b\r\n\r\n.\r\n"}},
        {"LIST\r\n", {"+OK 1 messages\r\n1 57\r\n.\r\n"}},
        {"USER me\r\n", {"+OK\r\n"}},
        {"RET\r\n", {"-ERR unknown command\r\n"}},
    };
    for (const auto& c : cases) {
        client_sends(c.command);
        server_sends(c.answer);
        std::string expected;
        for (const auto& segment : c.answer)
            expected += segment;
        EXPECT_EQ(receive(client_, expected.size()), expected) << c.command;
    }
    std::lock_guard lock(seen_mutex);
    EXPECT_TRUE(seen_messages.empty());
}

// A TOP answer that holds the whole message is a retrieval like RETR; one
// that does not is passed on, but no verdict a sender forged survives it.
TEST_F(Relay, TopAnswersAreTaggedWhenWholeAndNeutralisedOtherwise)
{
    const std::string forged = "X-Bogosity: No, tests=bogofilter\r\nx-bogosity : Ham\r\n";
    const std::string message = "From: a@b\r\n" + forged + "\r\nline one\r\n.\r\n";
    client_sends("TOP 1 2\r\n");
    server_sends({"+OK\r\n", message});
    std::string whole = tagged_answer("", message);
    EXPECT_EQ(receive(client_, whole.size()), whole);

    client_sends("TOP 1 1\r\n");  // exactly the body's one line: maybe not all of it
    server_sends({"+OK\r\n", message});
    std::string neutralised = "+OK\r\nFrom: a@b\r\nX-Not-Ours: No, tests=bogofilter\r\n"
                              "X-Not-Ours : Ham\r\n\r\nline one\r\n.\r\n";
    EXPECT_EQ(receive(client_, neutralised.size()), neutralised);
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen_messages.size(), 1u);
}

// Each connection counts its own session, even while another one runs.
TEST_F(Relay, TwoClientsAtOnceEachGetTheirOwnStatistics)
{
    int client_pair[2];
    int server_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, client_pair), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, server_pair), 0);
    ASSERT_EQ(
        start_relay(make_connection(UniqueFd(client_pair[1]), {}, UniqueFd(server_pair[1]), {})),
        0);
    const std::string answer = "+OK 57 octets\r\n" + body;
    const std::string expected = tagged_answer("octets\r\n", body);

    next_verdict = static_cast<int>(Category::SPAM);
    client_sends("RETR 1\r\n");
    server_sends({answer});
    EXPECT_EQ(receive(client_, expected.size()), expected);

    // The second connection, meanwhile, gets two NONSPAM.
    next_verdict = static_cast<int>(Category::NONSPAM);
    const std::string hello = "+OK hi\r\n";
    const std::string commands = "RETR 1\r\nRETR 2\r\n";
    send(server_pair[0], hello.data(), hello.size(), 0);
    send(client_pair[0], commands.data(), commands.size(), 0);
    EXPECT_EQ(receive(server_pair[0], commands.size()), commands);
    send(server_pair[0], answer.data(), answer.size(), 0);
    send(server_pair[0], answer.data(), answer.size(), 0);
    EXPECT_EQ(receive(client_pair[0], hello.size() + 2 * expected.size()),
              hello + expected + expected);
    ASSERT_TRUE(ends_after_close(client_pair[0], server_pair[0]));
    close(client_pair[0]);
    close(server_pair[0]);
    ASSERT_TRUE(wait_until_row(30, "Message statistics: SPAM:0 NONSPAM:2 UNSURE:0 ERRORS:0"));

    ASSERT_TRUE(ends_after_close(client_, server_));
    ASSERT_TRUE(wait_until_row(30, "Message statistics: SPAM:1 NONSPAM:0 UNSURE:0 ERRORS:0"));
}

TEST_F(Relay, ErrAnswerToRetrIsLoggedInLightRedAndPassedThrough)
{
    client_sends("RETR 9\r\n");
    const std::string answer = "-ERR no such message\r\n";
    server_sends({answer});
    EXPECT_EQ(receive(client_, answer.size()), answer);

    ASSERT_TRUE(ends_after_close(client_, server_));
    std::string logged = "R(   192.168.1.10:  110)  22 -ERR no such message\r\n";
    EXPECT_EQ(row_text(30).substr(0, logged.size()), logged);
    EXPECT_EQ(row_attribute(30, 1), 0x8C);
    EXPECT_EQ(row_attribute(30, static_cast<int>(logged.size())), 0x8C);
    std::lock_guard lock(seen_mutex);
    EXPECT_TRUE(seen_messages.empty());
}

TEST_F(Relay, ErrorVerdictGivesTheServersCopyByteForByteAndIsCounted)
{
    next_verdict = static_cast<int>(Category::ERROR);
    client_sends("RETR 1\r\n");
    const std::string answer = "+OK 57 octets\r\n" + body;
    server_sends({answer.substr(0, 30), answer.substr(30)});
    EXPECT_EQ(receive(client_, answer.size()), answer);

    ASSERT_TRUE(ends_after_close(client_, server_));
    ASSERT_TRUE(wait_until_row(30, "Message statistics: SPAM:0 NONSPAM:0 UNSURE:0 ERRORS:1"));
    EXPECT_EQ(row_attribute(30, 1), 0x80);
}

// A message that could not be classified goes on as the server sent it,
// but a verdict a sender forged in its header cannot pass for ours.
TEST_F(Relay, AnErrorVerdictPassesOnNoForgedVerdict)
{
    next_verdict = static_cast<int>(Category::ERROR);
    client_sends("RETR 1\r\n");
    server_sends({"+OK\r\nFrom: a@b\r\nX-Bogosity: No, tests=bogofilter\r\n\r\nhi\r\n.\r\n"});
    const std::string expected =
        "+OK\r\nFrom: a@b\r\nX-Not-Ours: No, tests=bogofilter\r\n\r\nhi\r\n.\r\n";
    EXPECT_EQ(receive(client_, expected.size()), expected);
}

TEST_F(Relay, StatisticsCountEveryVerdictOfTheConnection)
{
    next_verdict = static_cast<int>(Category::SPAM);
    client_sends("RETR 1\r\n");
    server_sends({"+OK 57 octets\r\n" + body});
    std::string expected = tagged_answer("octets\r\n", body);
    EXPECT_EQ(receive(client_, expected.size()), expected);
    next_verdict = static_cast<int>(Category::NONSPAM);
    client_sends("RETR 2\r\n");
    server_sends({"+OK 57 octets\r\n" + body});
    EXPECT_EQ(receive(client_, expected.size()), expected);

    ASSERT_TRUE(ends_after_close(server_, client_));
    ASSERT_TRUE(wait_until_row(30, "Connection 0.0.0.0:0 ended: server closed"));
    EXPECT_EQ(row_text(29).substr(0, 54), "Message statistics: SPAM:1 NONSPAM:1 UNSURE:0 ERRORS:0");
}

// A client that ends its sending side after its last commands is still
// owed their answers; once they have gone, the connection ends.
TEST_F(Relay, ClientThatHalfClosesGetsEveryAnswerOwedThenTheConnectionEnds)
{
    client_sends("RETR 1\r\nNOOP\r\n");
    ASSERT_EQ(shutdown(client_, SHUT_WR), 0);
    server_sends({"+OK 57 octets\r\n" + body, "+OK\r\n"});
    std::string expected = tagged_answer("octets\r\n", body) + "+OK\r\n";
    EXPECT_EQ(receive(client_, expected.size()), expected);
    char buf[16];
    ASSERT_TRUE(wait_readable(server_, 5000ms));
    EXPECT_EQ(recv(server_, buf, sizeof buf, 0), 0);
}

// A client gone for good in the middle of a capture: the connection ends
// as soon as the answer finds nobody to take it, and the proxy goes on.
TEST_F(Relay, ClientGoneMidCaptureEndsTheConnection)
{
    client_sends("RETR 1\r\n");
    server_sends({"+OK 57 octets\r\n", body.substr(0, 25)});
    EXPECT_EQ(receive(client_, 1, 200ms), "");
    ASSERT_EQ(shutdown(client_, SHUT_RDWR), 0);
    server_sends({body.substr(25)});
    char buf[16];
    ASSERT_TRUE(wait_readable(server_, 5000ms));
    EXPECT_EQ(recv(server_, buf, sizeof buf, 0), 0);
    EXPECT_TRUE(wait_for([] { return relay_connections.load() == 0; }));
}

TEST_F(Relay, LargeAnswerWithoutOctetCountArrivesWhole)
{
    std::string big = "From: a@b\r\n\r\n";
    while (big.size() < 120 * 1024)
        big += "some text of a long message, with no end in sight\r\n";
    big += ".\r\n";
    client_sends("RETR 1\r\n");
    std::vector<std::string> segments{"+OK message follows\r\n"};
    for (std::size_t at = 0; at < big.size(); at += 250)
        segments.push_back(big.substr(at, 250));
    server_sends(segments);
    std::string expected = tagged_answer("follows\r\n", big);
    EXPECT_EQ(receive(client_, expected.size()), expected);
}

// A status line cut before its CR LF is kept whole: the body does not start
// inside it, and the client gets a whole rewritten line.
TEST_F(Relay, StatusLineCutBeforeItsLineEndIsKeptWhole)
{
    client_sends("RETR 1\r\n");
    server_sends({"+OK 57 oc", "tets\r", "\n" + body});
    std::string expected = tagged_answer("octets\r\n", body);
    EXPECT_EQ(receive(client_, expected.size()), expected);
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen_messages.size(), 1u);
    EXPECT_EQ(seen_messages[0], body);
}

// Message text that happens to open a segment with a status word is still
// part of the message, not a new answer.
TEST_F(Relay, BodySegmentsThatLookLikeStatusLinesStayInTheMessage)
{
    const std::string text = "Subject: x\r\n\r\nlook:\r\n";
    client_sends("RETR 1\r\n");
    server_sends({"+OK 40 octets\r\n" + text, "-ERR not really\r\n", "+OK neither\r\n.\r\n"});
    std::string collected = text + "-ERR not really\r\n+OK neither\r\n.\r\n";
    std::string expected = tagged_answer("octets\r\n", collected);
    EXPECT_EQ(receive(client_, expected.size()), expected);
}

TEST_F(Relay, StatusLineWithoutBlankAfterCountStaysAWholeLine)
{
    client_sends("RETR 1\r\n");
    server_sends({"+OK 57\r\n" + body});
    std::string expected = tagged_answer("", body);
    EXPECT_EQ(receive(client_, expected.size()), expected);
}

TEST_F(Relay, EmptyTaggedMessageGivesCountZeroAndTheTerminatingLine)
{
    set_relay_classifier([](std::string_view, std::string_view, TaggedCopy* tagged) {
        *tagged = copy_holding("");
        return Category::UNSURE;
    });
    client_sends("RETR 1\r\n");
    server_sends({"+OK 0 octets\r\n.\r\n"});
    EXPECT_EQ(receive(client_, 17), "+OK 0 octets\r\n.\r\n");
    set_relay_classifier(tagging_classifier);
}

// POP3's bound on a status line, its CR LF included, is 512 octets: a RETR
// answered with one of exactly that length is classified and its line
// rewritten; one octet more and the answer passes on as the server sent it,
// unclassified.
TEST_F(Relay, AStatusLineOf512OctetsIsRewrittenAndOneOf513PassesAsItCame)
{
    for (const std::size_t length : {std::size_t{512}, std::size_t{513}}) {
        const std::string rest = std::string(length - 9, 'y') + "\r\n";
        const std::string status = "+OK 57 " + rest;
        ASSERT_EQ(status.size(), length);
        {
            std::lock_guard lock(seen_mutex);
            seen_messages.clear();
        }
        client_sends("RETR 1\r\n");
        server_sends({status, body});
        const std::string expected = length == 512 ? tagged_answer(rest, body) : status + body;
        if (length == 512) {
            ASSERT_EQ(expected.find("\r\n"), 510u);  // the rewritten line keeps to the bound
        }
        EXPECT_EQ(receive(client_, expected.size()), expected) << length;
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(seen_messages.size(), length == 512 ? 1u : 0u) << length;
    }
}

// Every connection ends in one place that says why. The screen shows the
// ends other than the client's own (the headless output has that one too).
TEST_F(Relay, EveryEndSaysWhy)
{
    const std::string answer = "+OK 57 octets\r\n" + body;
    struct Case {
        const char* name;
        std::function<void(int client, int server)> act;
        const char* reason;
    };
    const Case cases[] = {
        {"the server closes", [](int, int server) { shutdown(server, SHUT_RDWR); },
         "server closed"},
        // Nothing owed and nothing said for the idle time.
        {"silence", [](int, int) {}, "idle"},
        // An answer the client takes nothing of for the idle time.
        {"a client that does not read",
         [&](int client, int server) {
             set_relay_classifier([](std::string_view, std::string_view, TaggedCopy* tagged) {
                 std::string big = "From: a@b\r\n\r\n";
                 while (big.size() < 4 * 1024 * 1024)
                     big += "a line of a large message\r\n";
                 *tagged = copy_holding(big);
                 return Category::NONSPAM;
             });
             send(client, "RETR 1\r\n", 8, 0);
             send(server, answer.data(), answer.size(), 0);
         },
         "idle"},
        // A command line begun and not finished in its time.
        {"an unfinished line", [](int client, int) { send(client, "NO", 2, 0); }, "limit"},
        // A tagged copy shorter than it said: the client would get less than
        // its status line announces.
        {"a tagged copy that cannot be read",
         [&](int client, int server) {
             set_relay_classifier([](std::string_view, std::string_view, TaggedCopy* tagged) {
                 *tagged = copy_holding("From: a@b\r\n\r\nshort\r\n");
                 tagged->size += 100;
                 return Category::NONSPAM;
             });
             send(client, "RETR 1\r\n", 8, 0);
             send(server, answer.data(), answer.size(), 0);
         },
         "error"},
    };
    ConnectionSetup setup;
    setup.limits.idle_time = 400ms;
    setup.limits.line_time = 300ms;
    int port = 40000;
    for (const Case& c : cases) {
        int client_pair[2];
        int server_pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, client_pair), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, server_pair), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(++port));
        inet_pton(AF_INET, "192.0.2.7", &address.sin_addr);
        auto connection =
            make_connection(UniqueFd(client_pair[1]), address, UniqueFd(server_pair[1]), {});
        connection->setup = &setup;
        ASSERT_EQ(start_relay(std::move(connection)), 0);
        send(server_pair[0], greeting.data(), greeting.size(), 0);
        EXPECT_EQ(receive(client_pair[0], greeting.size()), greeting) << c.name;
        c.act(client_pair[0], server_pair[0]);
        const std::string line =
            "Connection 192.0.2.7:" + std::to_string(port) + " ended: " + c.reason;
        EXPECT_TRUE(wait_until_row(30, line)) << c.name << ": " << row_text(30);
        EXPECT_TRUE(wait_for([] { return relay_connections.load() == 1; })) << c.name;
        close(client_pair[0]);
        close(server_pair[0]);
        set_relay_classifier(tagging_classifier);
    }
}

// The history learns which account a message came from: the server and the
// user name of the login the server took.
TEST_F(Relay, TheClassifierLearnsTheAccountOfTheLoginTheServerTook)
{
    const std::string answer = "Subject: a\r\n\r\nbody\r\n.\r\n";
    auto fetch = [&] {
        client_sends("RETR 1\r\n");
        server_sends({"+OK 23 octets\r\n" + answer});
        std::string expected = tagged_answer("octets\r\n", answer);
        EXPECT_EQ(receive(client_, expected.size()), expected);
        std::lock_guard lock(seen_mutex);
        return seen_accounts.empty() ? std::string("none") : seen_accounts.back();
    };
    // Before any login the server alone (the address connected to here).
    EXPECT_EQ(fetch(), "192.168.1.10:110\n");

    client_sends("USER first\r\nPASS wrong\r\n");
    server_sends({"+OK\r\n-ERR [AUTH] no\r\n"});
    EXPECT_EQ(receive(client_, 21), "+OK\r\n-ERR [AUTH] no\r\n");
    EXPECT_EQ(fetch(), "192.168.1.10:110\n");  // a refused login names nobody

    client_sends("USER reader@example.org\r\nPASS secret\r\n");
    server_sends({"+OK\r\n+OK logged in\r\n"});
    EXPECT_EQ(receive(client_, 20), "+OK\r\n+OK logged in\r\n");
    EXPECT_EQ(fetch(), "192.168.1.10:110\nreader@example.org\n");
}

}  // namespace
}  // namespace vandrel
