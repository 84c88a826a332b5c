// The training ledger, Bogofilter/vandrel-trained: the one record of what
// a home has been taught. Each line is one event, appended and never
// rewritten; the lines about one message add up (its kind is the last
// one's, its copies are those named, less those moved away):
//
//   DIGEST KIND [COPY] [from=OLD] [key=KEY]
//
// DIGEST names the message (message_digest), KIND is "spam" or "ham", or
// "forgotten" for a lesson taken out of the word lists; COPY is a copy of
// it below the home ("Messages/SPAM/00300012.msg"), which the daemon keeps
// whatever its retention, OLD where that copy lay before a correction
// moved it, and KEY what the message is known by when a mail client has
// changed its copy (lesson_key). Ledgers written before hold only the
// first three words and read the same way; words of other forms are
// passed over.
#pragma once

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vandrel {

enum class LessonKind { spam, ham };

// "spam" or "ham".
std::string_view kind_word(LessonKind kind);
std::optional<LessonKind> kind_from_word(std::string_view word);

// The ledger's file below the word lists' folder, and the file whose lock
// lets one teacher at a time read and append it.
inline constexpr std::string_view ledger_file_name = "vandrel-trained";
inline constexpr std::string_view ledger_lock_name = "vandrel-trained.lock";

// Longer lines are none of ours: they are passed over when read.
inline constexpr std::size_t longest_ledger_line = 512;
// The longest copy name the ledger records, so that its lines stay within
// that bound.
inline constexpr std::size_t longest_copy_name = 160;

// True for the name of a copy the daemon files, below the home:
// "Messages/" then "SPAM/", "NONSPAM/", "UNSURE/" or nothing, then a plain
// file name of letters, digits, '.', '_' and '-' (no dot first).
bool is_copy_name(std::string_view name);

struct LedgerLine {
    std::string digest;
    std::optional<LessonKind> kind;  // nullopt: forgotten
    std::string copy;                // empty when none
    std::string moved_from;          // empty unless the copy was moved
    std::string key;                 // empty when none
};

// One line, without its line end; nullopt when it is no line of ours.
std::optional<LedgerLine> parse_ledger_line(std::string_view line);

// The text of a line, with its line feed.
std::string ledger_line_text(const LedgerLine& line);

// A digest as its 32 bytes: what lessons are looked up by.
using DigestBytes = std::array<unsigned char, 32>;
struct DigestHash {
    std::size_t operator()(const DigestBytes& digest) const
    {
        std::size_t hash = 0;
        std::memcpy(&hash, digest.data(), sizeof hash);  // a digest is hashed already
        return hash;
    }
};
std::optional<DigestBytes> digest_bytes(std::string_view text);
std::string digest_text(const DigestBytes& digest);

struct Lesson {
    LessonKind kind = LessonKind::spam;
    std::vector<std::string> copies;  // below the home, as the ledger names them
    std::optional<DigestBytes> key;
};

// Where a moved copy went: the lesson it belongs to, and its name now
// (empty when the ledger knows of none that is still that lesson's).
struct MovedCopy {
    std::string digest;
    std::string now;
};

// What the ledger's lines add up to.
class Ledger {
public:
    using Lessons = std::unordered_map<DigestBytes, Lesson, DigestHash>;

    void apply(const LedgerLine& line);

    const Lesson* find(std::string_view digest) const;
    // The lesson known by `key`.
    std::optional<std::string> digest_of_key(std::string_view key) const;
    // Where the copy once named `name` went, when a correction moved it.
    std::optional<MovedCopy> moved(std::string_view name) const;

    const Lessons& lessons() const { return lessons_; }

    // Applies one line of the file; false when it is none of ours.
    bool apply_text(std::string_view line);

    // Makes room for about `lessons` lessons at once.
    void reserve(std::size_t lessons);

private:
    void apply_parts(const DigestBytes& digest, std::optional<LessonKind> kind,
                     std::string_view copy, std::string_view moved_from,
                     const std::optional<DigestBytes>& key);

    Lessons lessons_;
    std::unordered_map<DigestBytes, DigestBytes, DigestHash> by_key_;
    std::unordered_map<std::string, std::string> moved_to_;      // old name -> new name
    std::unordered_map<std::string, DigestBytes> moved_digest_;  // old name -> lesson
};

// Reads the ledger at `path` into `ledger`; a ledger not made yet is empty.
// False, with errno set, when it cannot be read.
bool read_ledger(const std::string& path, Ledger* ledger);

// Appends `lines` in one write and commits them to disk: a new line always
// starts a line, even after a last line a crash cut short. False, with
// errno set, when that fails.
bool append_to_ledger(const std::string& path, const std::vector<LedgerLine>& lines);

}  // namespace vandrel
