// The two relay legs on real sockets. Both ends are SEQPACKET socket pairs
// so that every piece the test sends is exactly one segment for the leg
// that receives it: the cut of an answer is the test's to choose.
#include "proxy/relay.hpp"

#include "proxy/screen.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vandrel {
namespace {

using namespace std::chrono_literals;

// The classifier the legs call: tags the message with a header and answers
// with the verdict the test chose, recording what it was given.
std::mutex seen_mutex;
std::vector<std::string> seen_messages;
std::atomic<int> next_verdict{static_cast<int>(Category::NONSPAM)};
const std::string tag = "X-Bogosity: No, tests=bogofilter\r\n";

Category tagging_classifier(std::string_view message, std::string* replacement)
{
    {
        std::lock_guard lock(seen_mutex);
        seen_messages.emplace_back(message);
    }
    auto verdict = static_cast<Category>(next_verdict.load());
    if (verdict != Category::ERROR)
        *replacement = tag + std::string(message);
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
        ASSERT_EQ(start_relay(make_connection(client_pair[1], client_address, server_pair[1],
                                              server_address)),
                  0);
    }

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

    // The client sends a command and the server has it, flag set.
    void client_sends(const std::string& command)
    {
        ASSERT_EQ(send(client_, command.data(), command.size(), 0),
                  static_cast<ssize_t>(command.size()));
        EXPECT_EQ(receive(server_, 1), command);
    }

    void server_sends(const std::vector<std::string>& segments)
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
        char buf[4096];
        while (got.size() < expected && wait_readable(fd, quiet)) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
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

std::string tagged_answer(const std::string& status_rest, const std::string& collected)
{
    std::string replacement = tag + collected;
    return "+OK " + std::to_string(replacement.size() - 3) + " " + status_rest + replacement;
}

const std::string body = "From: a@b\r\nSubject: hi\r\n\r\nline one\r\n..dot line\r\nend\r\n.\r\n";

TEST_F(Relay, RetrAnswerCutAtEveryByteComesTaggedUnderARewrittenStatusLine)
{
    const std::string status = "+OK " + std::to_string(body.size() - 3) + " octets\r\n";
    const std::string answer = status + body;
    // Every cut after the status word, into two segments, and the whole
    // answer one byte per segment after the word.
    std::vector<std::vector<std::string>> cuttings;
    for (std::size_t cut = 4; cut < answer.size(); ++cut)
        cuttings.push_back({answer.substr(0, cut), answer.substr(cut)});
    std::vector<std::string> bytes{answer.substr(0, 4)};
    for (std::size_t i = 4; i < answer.size(); ++i)
        bytes.push_back(answer.substr(i, 1));
    cuttings.push_back(bytes);
    cuttings.push_back({answer});

    for (const auto& segments : cuttings) {
        client_sends("RETR 1\r\n");
        server_sends(segments);
        std::string expected = tagged_answer("octets\r\n", body);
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
        std::vector<std::string> answer;
    };
    const Case cases[] = {
        {"TOP 1 10\r\n", {"+OK top follows\r\n", "From: a@b\r\n\r\n.\r\n"}},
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
    ASSERT_TRUE(wait_until_row(30, "Message statistics: SPAM:1 NONSPAM:1 UNSURE:0 ERRORS:0"));
}

TEST_F(Relay, ClientThatClosesMidCaptureEndsBothLegsWithoutClassifying)
{
    client_sends("RETR 1\r\n");
    server_sends({"+OK 57 octets\r\n", body.substr(0, 25)});
    EXPECT_EQ(receive(client_, 1, 200ms), "");
    ASSERT_TRUE(ends_after_close(client_, server_));
    // No statistics line: nothing was counted.
    EXPECT_EQ(row_text(30), std::string(94, ' '));
    std::lock_guard lock(seen_mutex);
    EXPECT_TRUE(seen_messages.empty());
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
    std::string replacement = tag + body;
    std::string expected = "+OK " + std::to_string(replacement.size() - 3) + "\r\n" + replacement;
    EXPECT_EQ(receive(client_, expected.size()), expected);
}

TEST_F(Relay, EmptyTaggedMessageGivesCountZeroAndTheTerminatingLine)
{
    set_relay_classifier([](std::string_view, std::string* replacement) {
        *replacement = ".\r\n";
        return Category::UNSURE;
    });
    client_sends("RETR 1\r\n");
    server_sends({"+OK 0 octets\r\n.\r\n"});
    EXPECT_EQ(receive(client_, 17), "+OK 0 octets\r\n.\r\n");
    set_relay_classifier(tagging_classifier);
}

}  // namespace
}  // namespace vandrel
