// channel_client: talks to the daemon's channel by hand or from tests.
//
//   channel_client [--home DIR] [--timeout-ms N] [--hold-ms N] [--expect-reply]
//                  MSG... [--no-reply] MSG...
//
// Connects to the channel of the daemon whose home is DIR (default: the
// current folder, as the proxy starts it; the socket KESSAD-<hash of the
// home> in the home's Channel folder), sends each MSG as one message,
// exactly as given
// (a FILE request needs its trailing blank: 'FILE /tmp/a.msg /tmp/a.bog ').
// After each MSG that follows --expect-reply (until a --no-reply) it waits
// at most --timeout-ms (default 30000) for one reply and prints it on a line
// of its own, bytes other than printable ASCII shown as \xHH. --hold-ms
// keeps the connection open that long after the last message.
//   channel_client --expect-reply 'FILE /tmp/a.msg /tmp/a.bog ' --no-reply QUIT
// Exit status: 0 done; 1 cannot connect; 2 usage; 3 a reply did not come
// (the connection was closed or the time ran out).
#include "common/channel.hpp"
#include "platform/seqpacket.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

using namespace vandrel;

namespace {

int usage()
{
    std::fputs("usage: channel_client [--home DIR] [--timeout-ms N] [--hold-ms N] "
               "[--expect-reply|--no-reply] MSG...\n",
               stderr);
    return 2;
}

void print_safe(const char* data, std::size_t size)
{
    std::string line;
    for (std::size_t i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            line.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            line += hex;
        }
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    bool expect_reply = false;
    int timeout_ms = 30000;
    int hold_ms = 0;
    std::string home = ".";
    std::vector<std::pair<std::string, bool>> messages;  // text, reply expected
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--expect-reply" || arg == "--no-reply") {
            expect_reply = arg == "--expect-reply";
        } else if (arg == "--home" && i + 1 < argc) {
            home = argv[++i];
        } else if ((arg == "--timeout-ms" || arg == "--hold-ms") && i + 1 < argc) {
            int value = std::atoi(argv[++i]);
            (arg == "--timeout-ms" ? timeout_ms : hold_ms) = value < 0 ? 0 : value;
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            messages.emplace_back(arg, expect_reply);
        }
    }
    if (messages.empty())
        return usage();

    std::string why;
    auto path = channel_path(home, &why);
    if (!path) {
        std::fprintf(stderr, "channel_client: %s\n", why.c_str());
        return 1;
    }
    UniqueFd fd;
    int error = 0;
    if (seqpacket_connect(*path, &fd, &error) != ChannelOpen::ok) {
        std::fprintf(stderr, "channel_client: cannot connect to %s: %s\n", path->c_str(),
                     std::strerror(error));
        return 1;
    }
    for (const auto& [message, wants_reply] : messages) {
        if (!seqpacket_send(fd.get(), message)) {
            std::fprintf(stderr, "channel_client: send failed: %s\n", std::strerror(errno));
            return 3;
        }
        if (!wants_reply)
            continue;
        pollfd pfd{fd.get(), POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) {
            std::fputs("channel_client: no reply\n", stderr);
            return 3;
        }
        char reply[256];
        ssize_t n = seqpacket_recv(fd.get(), reply, sizeof reply, nullptr);
        if (n <= 0) {
            std::fputs("channel_client: the connection was closed\n", stderr);
            return 3;
        }
        print_safe(reply, static_cast<std::size_t>(n));
    }
    if (hold_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    return 0;
}
