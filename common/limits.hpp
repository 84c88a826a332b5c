// Sizes both programs agree on. Each one is part of what a peer or a stored
// file expects, so none of them may change on its own.
#pragma once

#include <cstddef>

namespace vandrel {

// The longest request the daemon takes on its channel; a longer one ends the
// connection.
inline constexpr std::size_t max_request = 256;

// Paths kept in fixed buffers (the daemon's folders, the classifier's path)
// hold at most this many bytes with their terminating zero.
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
inline constexpr std::size_t classifier_piece = 4096;

// The longest answer the daemon takes from the classifier for one message;
// more is read and dropped, and the message ends as an error. The bridge
// holds no more than this of a message in memory either.
inline constexpr std::size_t max_answer = 256u * 1024 * 1024;

// Every thread either program starts gets this stack. Sanitizer builds need
// more and set their own.
#ifdef VANDREL_THREAD_STACK
inline constexpr std::size_t thread_stack = VANDREL_THREAD_STACK;
#else
inline constexpr std::size_t thread_stack = 32768;
#endif

// A connection's thread resolves the server's name and does TLS handshakes
// on its own stack: the resolver and OpenSSL need far more than 32 KiB.
inline constexpr std::size_t connection_thread_stack =
    thread_stack > 512 * 1024 ? thread_stack : 512 * 1024;

}  // namespace vandrel
