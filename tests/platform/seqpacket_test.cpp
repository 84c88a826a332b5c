#include "platform/seqpacket.hpp"
#include "platform/unique_fd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vandrel {
namespace {

// A non-blocking sender whose peer reads nothing until its queue is full.
struct FullChannel {
    UniqueFd sender;
    UniqueFd reader;
    int queued = 0;

    FullChannel()
    {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        sender.reset(ends[0]);
        reader.reset(ends[1]);
        int small = 4096;
        setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        fcntl(sender.get(), F_SETFL, fcntl(sender.get(), F_GETFL) | O_NONBLOCK);
        // Bounded: a queue that never fills would be a fault of its own.
        while (queued < 100000 && seqpacket_send(sender.get(), "SPAM"))
            ++queued;
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

// A reply whose peer's queue is full waits for room and goes out whole
// once the peer reads; without a reader it gives up after its wait.
TEST(SeqpacketSendWithin, WaitsForRoomWhileThePeerReadsAndGivesUpWithoutOne)
{
    FullChannel channel;
    ASSERT_GT(channel.queued, 0);
    std::thread reading([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[16];
        for (int i = 0; i < channel.queued; ++i)
            ASSERT_EQ(recv(channel.reader.get(), buf, sizeof buf, 0), 4);
    });
    EXPECT_TRUE(seqpacket_send_within(channel.sender.get(), "NONSPAM", 10000));
    reading.join();
    char buf[16];
    EXPECT_EQ(recv(channel.reader.get(), buf, sizeof buf, 0), 7);
    EXPECT_EQ(std::string(buf, 7), "NONSPAM");

    FullChannel unread;
    EXPECT_FALSE(seqpacket_send_within(unread.sender.get(), "SPAM", 50));
    unread.reader.reset();
    EXPECT_FALSE(seqpacket_send_within(unread.sender.get(), "SPAM", 10000));  // the peer has gone
}

}  // namespace
}  // namespace vandrel
