// Writing one answer of a length known in advance so that the daemon's
// collecting ends exactly at its end, whichever way the daemon finds it.
//
// The daemon is told the length in the first answer when the path leaves
// room for it, and then reads exactly that much. Otherwise it stops after a
// read that returns fewer than classifier_piece bytes once it holds at least
// as many bytes as the message file. An answer outgrows the file by less
// than a piece, so if its last piece reaches the pipe in one write (which a
// pipe never splits), the daemon cannot hold that many bytes before the
// whole rest of the answer is in the pipe: no short read can end it early,
// and nothing is left over for the next message. An answer whose length
// the first answer announces needs none of that: it goes out in as few
// writes as its pieces allow (one for a message held in memory), as the
// daemon wakes for each.
#pragma once

#include "common/limits.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vandrel {

class AnswerWriter {
public:
    // An answer of `length` bytes to `fd`.
    AnswerWriter(int fd, std::uint64_t length);

    // Puts `lead` (the first answer, which the daemon reads on its own)
    // before the answer, called before anything else is put. When the lead
    // announces the answer's length, or both fit in one piece, they go out
    // in one write, so the daemon wakes once for a small message; false
    // when a write fails.
    bool put_lead(std::string_view lead);

    // Appends `bytes`. False when a write fails (errno kept), or when they
    // would go beyond the length.
    bool put(std::string_view bytes);
    // Appends `count` copies of `c`.
    bool put_fill(char c, std::uint64_t count);
    // Appends `count` bytes of `file` from `offset` on, copied by the system
    // where it can. *file_short is set, and less is put, when the file
    // cannot give that many; false only when our output fails.
    bool put_file(int file, off_t offset, std::uint64_t count, bool* file_short);

    std::uint64_t written() const { return at_; }
    std::uint64_t length() const { return length_; }

private:
    bool put_direct(std::string_view bytes);
    bool flush();

    int fd_;
    std::uint64_t length_;
    std::uint64_t at_ = 0;
    std::uint64_t last_piece_at_;  // where the last piece, written at once, begins
    std::size_t lead_ = 0;         // bytes of the lead before it in last_piece_
    std::array<char, classifier_piece> last_piece_;
    // For an announced answer: what is put, gathered until a write is due.
    bool gathering_ = false;
    std::string gathered_;
};

}  // namespace vandrel
