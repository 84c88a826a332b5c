// Several messages in hand at once: the daemon hands a classifier that
// announces its answers' length the next message early and runs several of
// them; replies still keep each connection's request order, a classifier
// killed under several messages loses or swaps none, and a classifier that
// does not announce still gets one message at a time.
#include "tests/daemon/kessad_fixture.hpp"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <vector>

namespace vandrel::test {
namespace {

using namespace std::chrono_literals;

struct Sent {
    std::string name;
    std::string message;
    std::string verdict;  // the fake's value: Yes, No or Unsure
};

std::string word_for(const std::string& verdict)
{
    return verdict == "Yes" ? "SPAM" : verdict == "No" ? "NONSPAM" : "UNSURE";
}

// A message the fake gives `verdict`, answering it `delay_ms` late.
Sent message_for(KessadHome& k, const std::string& name, const std::string& verdict,
                 int delay_ms = 0, std::size_t size = 800)
{
    Sent sent{name, make_message(name, size), verdict};
    sent.message.insert(0, "X-Fake-Verdict: " + verdict + "\r\n");
    if (delay_ms > 0)
        sent.message.insert(0, "X-Fake-Delay-Ms: " + std::to_string(delay_ms) + "\r\n");
    write_file(k.files(name + ".msg"), sent.message);
    return sent;
}

bool request(KessadHome& k, int fd, const Sent& sent)
{
    return send_message(
        fd, "FILE " + k.files(sent.name + ".msg") + " " + k.files(sent.name + ".bog") + " ");
}

// The reply to `sent` is its own: its verdict with its own tagged copy, or
// ERROR with no result file (its client then gets the message unchanged).
void expect_own_answer(KessadHome& k, const Sent& sent, const std::optional<std::string>& reply,
                       bool error_allowed)
{
    SCOPED_TRACE(sent.name);
    ASSERT_TRUE(reply.has_value()) << "no reply";
    if (*reply == "ERROR" && error_allowed) {
        EXPECT_FALSE(file_exists(k.files(sent.name + ".bog")));
        return;
    }
    EXPECT_EQ(*reply, word_for(sent.verdict));
    EXPECT_EQ(read_file(k.files(sent.name + ".bog")), tagged_by_fake(sent.message, sent.verdict));
}

int count_lines(const std::string& text, const std::string& part)
{
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(part) != std::string::npos;
    return count;
}

// A slow message first on one connection: the messages behind it, and
// those of another connection, are classified meanwhile by other
// classifiers, yet each connection gets its replies in the order it asked,
// each with its own copy.
TEST(KessadInFlight, RepliesKeepEachConnectionsOrderWhileOthersAreClassifiedFirst)
{
    KessadHome k;
    k.controls("announce");
    k.start({{"KESSAD_CLASSIFIERS", "3"}});
    UniqueFd a = k.connect();
    UniqueFd b = k.connect();
    // The first answer shows the classifier announces its lengths.
    Sent first = message_for(k, "first", "No");
    ASSERT_TRUE(request(k, a.get(), first));
    expect_own_answer(k, first, next_reply(a.get(), 20s), false);

    const std::vector<Sent> on_a = {message_for(k, "a-slow", "Yes", 1500),
                                    message_for(k, "a-fast", "No"),
                                    message_for(k, "a-next", "Unsure")};
    const std::vector<Sent> on_b = {message_for(k, "b-one", "Unsure"),
                                    message_for(k, "b-two", "Yes"),
                                    message_for(k, "b-three", "No")};
    for (std::size_t i = 0; i < on_a.size(); ++i) {
        ASSERT_TRUE(request(k, a.get(), on_a[i]));
        ASSERT_TRUE(request(k, b.get(), on_b[i]));
    }
    for (const Sent& sent : on_a)
        expect_own_answer(k, sent, next_reply(a.get(), 20s), false);
    for (const Sent& sent : on_b)
        expect_own_answer(k, sent, next_reply(b.get(), 20s), false);
    // They were classified out of order, by more than one classifier.
    std::string log = k.log();
    EXPECT_LT(log.find("NONSPAM: " + k.files("a-fast.msg")),
              log.find("***SPAM: " + k.files("a-slow.msg")))
        << log;
    EXPECT_GE(k.children().size(), 2u);
    a.reset();
    b.reset();
    {
        UniqueFd fd = k.connect();
        EXPECT_TRUE(send_message(fd.get(), "QUIT"));
    }
    EXPECT_EQ(k.exit_code(), 0);
    // Each classifier reported its end.
    EXPECT_GE(count_lines(k.daemon_stdout(), "STDERR:1 api=0 read=0"), 2);
}

// Classifiers killed while they hold several messages of several
// connections: every request gets its reply, in its connection's order,
// and each is its own message classified (by a classifier started again)
// or ERROR; only the messages being answered at the kill are lost to it.
TEST(KessadInFlight, AKilledClassifierLosesAndSwapsNothing)
{
    KessadHome k;
    k.controls("announce");
    k.start({{"KESSAD_CLASSIFIERS", "2"}});
    std::vector<UniqueFd> connections;
    for (int i = 0; i < 3; ++i)
        connections.push_back(k.connect());
    Sent first = message_for(k, "first", "No");
    ASSERT_TRUE(request(k, connections[0].get(), first));
    expect_own_answer(k, first, next_reply(connections[0].get(), 20s), false);

    // Slow answers: each takes some 600 ms.
    k.controls("announce\ntrickle_ms=30\ntrickle_bytes=100");
    const char* verdicts[] = {"Yes", "No", "Unsure"};
    std::vector<std::vector<Sent>> sent(connections.size());
    for (std::size_t c = 0; c < connections.size(); ++c)
        for (int m = 0; m < 3; ++m)
            sent[c].push_back(message_for(k, "c" + std::to_string(c) + "-m" + std::to_string(m),
                                          verdicts[(c + static_cast<std::size_t>(m)) % 3], 0,
                                          1800));
    for (int m = 0; m < 3; ++m)
        for (std::size_t c = 0; c < connections.size(); ++c)
            ASSERT_TRUE(request(k, connections[c].get(), sent[c][static_cast<std::size_t>(m)]));
    // Both classifiers are at work: kill them.
    ASSERT_TRUE(wait_until([&] { return k.children().size() == 2; }, 10s));
    std::this_thread::sleep_for(200ms);
    for (pid_t child : k.children())
        kill(child, SIGKILL);
    k.controls("announce");

    int errors = 0;
    for (std::size_t c = 0; c < connections.size(); ++c) {
        for (const Sent& s : sent[c]) {
            auto reply = next_reply(connections[c].get(), 20s);
            expect_own_answer(k, s, reply, true);
            errors += reply == "ERROR";
        }
    }
    EXPECT_GE(errors, 1);
    EXPECT_LE(errors, 2) << k.log();
    connections.clear();
    {
        UniqueFd fd = k.connect();
        EXPECT_TRUE(send_message(fd.get(), "QUIT"));
    }
    EXPECT_EQ(k.exit_code(), 0);
}

// A classifier that does not announce its answers' length is never handed
// a message before it has answered the last, and runs alone, however many
// requests of however many connections wait.
TEST(KessadInFlight, AClassifierThatDoesNotAnnounceGetsOneMessageAtATime)
{
    KessadHome k;
    const std::string overlap = k.files("overlap.log");
    k.controls("trickle_ms=20\ntrickle_bytes=200\noverlap_log=" + overlap);
    k.start({{"KESSAD_CLASSIFIERS", "4"}});
    std::vector<UniqueFd> connections;
    for (int i = 0; i < 3; ++i)
        connections.push_back(k.connect());
    std::vector<std::vector<Sent>> sent(connections.size());
    for (std::size_t c = 0; c < connections.size(); ++c)
        for (int m = 0; m < 2; ++m) {
            sent[c].push_back(message_for(k, "c" + std::to_string(c) + "-m" + std::to_string(m),
                                          m == 0 ? "Yes" : "No"));
            ASSERT_TRUE(request(k, connections[c].get(), sent[c].back()));
        }
    std::size_t most_children = 0;
    for (std::size_t c = 0; c < connections.size(); ++c) {
        for (const Sent& s : sent[c]) {
            expect_own_answer(k, s, next_reply(connections[c].get(), 20s), false);
            most_children = std::max(most_children, k.children().size());
        }
    }
    EXPECT_EQ(most_children, 1u) << k.log();
    const std::string record = read_file(overlap);
    EXPECT_EQ(count_lines(record, " alone"), 6) << record;
    EXPECT_EQ(count_lines(record, " waiting"), 0) << record;
    connections.clear();
    {
        UniqueFd fd = k.connect();
        EXPECT_TRUE(send_message(fd.get(), "QUIT"));
    }
    EXPECT_EQ(k.exit_code(), 0);
}

}  // namespace
}  // namespace vandrel::test
