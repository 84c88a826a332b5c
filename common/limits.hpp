// The sizes and times that more than one place relies on, each with the
// reason it is what it is. A size that a peer or a stored file expects is
// marked so: it may not change on its own.
#pragma once

#include "platform/thread.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace vandrel {

// ---- Both programs and the classifier bridge

// The longest request the daemon takes on its channel; a longer one ends the
// connection. The proxy checks its requests against it before sending.
// Fixed by the channel's contract.
inline constexpr std::size_t max_request = 256;

// Paths kept in fixed buffers (the daemon's folders, the classifier's path)
// hold at most this many bytes with their terminating zero. Fixed by the
// daemon's layout.
inline constexpr std::size_t path_buffer = 260;

// A daemon log line, prefix included, is cut after this many characters.
inline constexpr std::size_t max_log_line = 4095;

// Text written on the proxy's screen is cut after this many characters.
inline constexpr std::size_t max_screen_text = 255;

// The daemon reads the classifier's output in pieces of this many bytes: a
// piece that comes up short, once the output is as long as the message file,
// ends the classifier's answer. It is also the most a pipe takes in one
// write without splitting it (PIPE_BUF), so a classifier that puts the last
// piece of its answer in one write knows the daemon sees that piece whole.
// The bridge writes its answers by this rule: fixed by the classifier's
// contract.
inline constexpr std::size_t classifier_piece = 4096;

// The longest answer the daemon takes from the classifier for one message;
// more is read and dropped, and the message ends as an error. The bridge
// holds no more than this of a message in memory either.
inline constexpr std::size_t max_answer = 256u * 1024 * 1024;

// ---- The daemon

// How many channels a proxy opens to its daemon. Replies on a channel go
// out in the order of its requests, so a message that takes long holds up
// every message sent after it on its channel; the next message goes to the
// channel fewest connections are using, so that a slow one holds up few.
inline constexpr std::size_t daemon_channel_count = 4;
// Proxies of one home that the daemon serves at once, each with all its
// channels: connections beyond them wait in the listen queue until some go.
inline constexpr std::size_t max_proxies_per_home = 64;
inline constexpr std::size_t max_channel_clients = max_proxies_per_home * daemon_channel_count;

// Connections waiting to be taken in on the channel while the daemon
// serves others; one beyond it waits in connect until there is room.
inline constexpr int channel_backlog = 16;

// The classifier's output carries whole messages: a pipe this large lets it
// write a big message in few pieces and lets the daemon read it in few
// calls. The system may hold an unprivileged user below it; the pipe then
// keeps the size it has, which works the same, only with more calls.
inline constexpr int output_pipe_size = 1024 * 1024;
// The classifier's input carries one path at a time, its error output a
// few lines: the system's smallest pipes are plenty.
inline constexpr int small_pipe_size = 8192;
// The daemon reads the output through a buffer of a whole pipe's worth,
// never the whole message; a multiple of classifier_piece.
inline constexpr std::size_t output_read_buffer = static_cast<std::size_t>(output_pipe_size);
static_assert(output_read_buffer % classifier_piece == 0);

// Once the output holds the message file's size, a pause this long ends an
// answer whose length the classifier did not announce (KESSAD_QUIET_MS).
inline constexpr std::chrono::milliseconds quiet_time{300};
// Silence this long before that means the classifier is stuck; it is then
// restarted (KESSAD_STALL_MS). Long enough for a large message on a slow
// machine.
inline constexpr std::chrono::milliseconds stall_time{30000};
// Without any proxy connected for this long the daemon ends by itself
// (KESSAD_IDLE_MS): a proxy that was killed leaves no daemon for good.
inline constexpr std::chrono::milliseconds daemon_idle_time{30000};
// How long a classifier may take to end after the interrupt before it is
// killed: one that ignores both its end of input and the interrupt must not
// keep the daemon from ending.
inline constexpr std::chrono::seconds classifier_stop_grace{5};
// A proxy with many requests out reads their replies one after another:
// while its queue of replies is full, a reply waits this long for room
// before the connection counts as gone.
inline constexpr std::chrono::milliseconds reply_room_time{5000};
// The pipe server's log lines are committed to disk in groups, at most
// this long after they were written: a crash of the machine may lose that
// much of the log, as it may the copies filed meanwhile.
inline constexpr std::chrono::milliseconds held_commit_delay{1000};

// ---- The proxy

// Requests out on the daemon's channel at once, beyond which a connection
// waits its turn to send: neither the requests nor the replies then fill
// the channel's queues (some 200 each), where a sender blocked on a full
// queue, holding the channel, would keep the replies from being read.
inline constexpr std::uint64_t max_requests_out = 64;

// The longest command line, its CR LF included, that POP3 allows (RFC
// 2449); a longer line is passed on but never taken for a command we act on.
inline constexpr std::size_t max_command_line = 255;

// The longest status line POP3 allows, its CR LF included (RFC 2449): the
// longest one read, before TLS as after, and the longest one sent in its
// place.
inline constexpr std::size_t max_status_line = 512;

// How much of one answer is held back for classifying unless
// VANDREL_MAX_HELD says otherwise; a longer answer goes on as it comes. As
// much as the daemon takes back from the classifier (max_answer).
inline constexpr std::size_t default_held_limit = max_answer;

// A burst of clients connecting at once must all be queued: one left out of
// a short queue may wait for ever for its greeting.
inline constexpr int client_backlog = SOMAXCONN;

// How long one address of the server may take to accept the connection.
inline constexpr std::chrono::milliseconds connect_timeout{10 * 1000};
// How long the server may take for its answer to STLS, or the TLS
// handshake; a client for its TLS handshake.
inline constexpr std::chrono::milliseconds server_answer_timeout{30 * 1000};
inline constexpr std::chrono::milliseconds client_handshake_timeout{30 * 1000};
// How long the server may take to greet (VANDREL_GREETING_SECONDS): a
// POP3S port reached in plain waits for the client's TLS hello and never
// greets, and the client must hear of it rather than hang.
inline constexpr std::chrono::seconds server_greeting_time{30};
// How long a client may take to finish one command line, counted while the
// proxy is reading it (VANDREL_LINE_SECONDS): a client writes a line (at
// most 255 bytes, a SASL response a few KiB) at once, so even a slow link
// takes seconds; one that trickles an unfinished line a byte at a time
// would otherwise hold its connection for ever. As long as a client's TLS
// handshake may take.
inline constexpr std::chrono::seconds command_line_time{30};

// How long the daemon may take over a message (VANDREL_REPLY_MS), to which
// a second per MiB of the message is added: as long as the daemon itself
// waits for a stuck classifier, so that the daemon's own restart comes first.
inline constexpr std::chrono::milliseconds reply_time{stall_time};

// A connection's thread resolves the server's name and does TLS handshakes
// on its own stack: the resolver and OpenSSL need far more than 32 KiB.
inline constexpr std::size_t connection_thread_stack =
    thread_stack > 512 * 1024 ? thread_stack : 512 * 1024;

}  // namespace vandrel
