/*
 * Keeps lessons in memory as the sum of the lines of a text file, and adds lines to that file.
 * read_ledger passes the lines in file order through parse_parts to apply_parts, so a later line
 * of the same digest updates the lesson or, when it says forgotten, removes it. Lessons are held
 * by digest, beside maps from key to digest and from a copy's old name to its new one; find,
 * digest_of_key and moved answer from these. append_to_ledger writes to the file alone and leaves
 * a Ledger in memory as it was.
 */
#include "common/training_ledger.hpp"

#include "common/hex_text.hpp"
#include "common/message_digest.hpp"
#include "platform/read_all.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

constexpr std::string_view forgotten_word = "forgotten";
constexpr std::string_view from_prefix = "from=";
constexpr std::string_view key_prefix = "key=";
// A chain of moves longer than this is a loop: the copy went back and forth.
constexpr int longest_move_chain = 16;

// Neither a blank nor a slash is among them: a name stays one word of a line and cannot lead into
// another folder.
bool is_name_character(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.'
        || c == '_' || c == '-';
}

// The value of each lowercase hexadecimal digit, -1 for any other byte: a
// ledger holds tens of thousands of digests, read on every run.
constexpr std::array<signed char, 256> hex_values = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int c = '0'; c <= '9'; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
    return values;
}();

int hex_value(char c)
{
    // Where char is signed, a byte above 0x7f would index before the table without the cast.
    return hex_values[static_cast<unsigned char>(c)];
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// A line as its words, without a copy of any of them.
struct LineParts {
    DigestBytes digest{};
    // Empty for a forgotten line.
    std::optional<LessonKind> kind;
    // This view and the next point into the line being parsed and are good only as long as its
    // text is.
    std::string_view copy;
    std::string_view moved_from;
    std::optional<DigestBytes> key;
};

// The next word of *line, taken off it; empty at the end.
std::string_view next_word(std::string_view* line)
{
    std::size_t start = 0;
    while (start < line->size() && is_blank((*line)[start]))
        ++start;
    std::size_t end = start;
    while (end < line->size() && !is_blank((*line)[end]))
        ++end;
    std::string_view word = line->substr(start, end - start);
    line->remove_prefix(end);
    return word;
}

std::optional<LineParts> parse_parts(std::string_view line)
{
    if (line.size() > longest_ledger_line)
        return std::nullopt;
    LineParts parts;
    std::optional<DigestBytes> digest = digest_bytes(next_word(&line));
    if (!digest)
        return std::nullopt;
    parts.digest = *digest;
    const std::string_view kind = next_word(&line);
    parts.kind = kind_from_word(kind);
    if (!parts.kind && kind != forgotten_word)
        return std::nullopt;
    // The copy counts only as the third word, while the words with a prefix may stand anywhere
    // after the kind. Words that fit neither are passed over and do not spoil the line.
    for (bool third = true;; third = false) {
        std::string_view word = next_word(&line);
        if (word.empty())
            break;
        if (word.starts_with(from_prefix) && is_copy_name(word.substr(from_prefix.size())))
            parts.moved_from = word.substr(from_prefix.size());
        else if (word.starts_with(key_prefix))
            parts.key = digest_bytes(word.substr(key_prefix.size()));
        else if (third && is_copy_name(word))
            parts.copy = word;
    }
    // An old name without a new one does not say where the copy went, so it is dropped.
    if (parts.copy.empty())
        parts.moved_from = {};
    return parts;
}

}  // namespace

std::string_view kind_word(LessonKind kind)
{
    return kind == LessonKind::spam ? "spam" : "ham";
}

std::optional<LessonKind> kind_from_word(std::string_view word)
{
    if (word == "spam")
        return LessonKind::spam;
    if (word == "ham")
        return LessonKind::ham;
    return std::nullopt;
}

std::optional<DigestBytes> digest_bytes(std::string_view text)
{
    if (text.size() != message_digest_size)
        return std::nullopt;
    DigestBytes digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31.
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return digest;
}

std::string digest_text(const DigestBytes& digest)
{
    return hex_text(digest);
}

bool is_copy_name(std::string_view name)
{
    if (name.size() > longest_copy_name || !name.starts_with("Messages/"))
        return false;
    // Takes off "Messages/", whose 9 characters the test above has found.
    name.remove_prefix(9);
    // At most one of these folders is taken off, and what is left must be a bare name:
    // "Messages/SPAM/00100001.msg" passes, "Messages/SPAM/../x" fails on its leading dot.
    for (std::string_view folder : {"SPAM/", "NONSPAM/", "UNSURE/"}) {
        if (name.starts_with(folder)) {
            name.remove_prefix(folder.size());
            break;
        }
    }
    return !name.empty() && name.front() != '.'
        && std::all_of(name.begin(), name.end(), is_name_character);
}

std::optional<LedgerLine> parse_ledger_line(std::string_view line)
{
    std::optional<LineParts> parts = parse_parts(line);
    if (!parts)
        return std::nullopt;
    // Copies the words into strings, so the result may outlive the line.
    return LedgerLine{digest_text(parts->digest), parts->kind, std::string(parts->copy),
                      std::string(parts->moved_from),
                      parts->key ? digest_text(*parts->key) : std::string()};
}

std::string ledger_line_text(const LedgerLine& line)
{
    std::string text = line.digest;
    text += ' ';
    text += line.kind ? kind_word(*line.kind) : forgotten_word;
    if (!line.copy.empty()) {
        text += ' ';
        text += line.copy;
        // Written only after a copy, since parse_parts drops an old name that stands without one.
        if (!line.moved_from.empty()) {
            text += ' ';
            text += from_prefix;
            text += line.moved_from;
        }
    }
    if (!line.key.empty()) {
        text += ' ';
        text += key_prefix;
        text += line.key;
    }
    text += '\n';
    return text;
}

void Ledger::apply(const LedgerLine& line)
{
    std::optional<DigestBytes> digest = digest_bytes(line.digest);
    if (!digest)
        return;
    // A bad copy name, old name or key is left out, as parse_parts would do, and the rest of the
    // line still counts.
    const std::string_view copy = is_copy_name(line.copy) ? line.copy : std::string_view();
    const std::string_view from =
        !copy.empty() && is_copy_name(line.moved_from) ? line.moved_from : std::string_view();
    apply_parts(*digest, line.kind, copy, from, digest_bytes(line.key));
}

bool Ledger::apply_text(std::string_view line)
{
    std::optional<LineParts> parts = parse_parts(line);
    if (!parts)
        return false;
    apply_parts(parts->digest, parts->kind, parts->copy, parts->moved_from, parts->key);
    return true;
}

void Ledger::apply_parts(const DigestBytes& digest, std::optional<LessonKind> kind,
                         std::string_view copy, std::string_view moved_from,
                         const std::optional<DigestBytes>& key)
{
    if (!kind) {
        // The key is read from the lesson, so its entry must go before the lesson does. The
        // records of moves stay: moved still names the digest of a forgotten lesson, but no
        // present copy.
        if (auto found = lessons_.find(digest); found != lessons_.end()) {
            if (found->second.key)
                by_key_.erase(*found->second.key);
            lessons_.erase(found);
        }
        return;
    }
    // Makes the lesson at the first line of its digest; later lines change its kind and add to its
    // copies.
    Lesson& lesson = lessons_[digest];
    lesson.kind = *kind;
    // A line without a key leaves the key known from before.
    if (key) {
        lesson.key = key;
        by_key_[*key] = digest;
    }
    if (copy.empty())
        return;
    if (!moved_from.empty()) {
        std::erase(lesson.copies, moved_from);
        moved_to_[std::string(moved_from)] = copy;
        moved_digest_[std::string(moved_from)] = digest;
    }
    // Each name is held once, so applying a line twice adds no second copy.
    if (std::find(lesson.copies.begin(), lesson.copies.end(), copy) == lesson.copies.end())
        lesson.copies.emplace_back(copy);
}

void Ledger::reserve(std::size_t lessons)
{
    lessons_.reserve(lessons);
    by_key_.reserve(lessons);
}

const Lesson* Ledger::find(std::string_view digest) const
{
    std::optional<DigestBytes> bytes = digest_bytes(digest);
    if (!bytes)
        return nullptr;
    auto found = lessons_.find(*bytes);
    // The pointer leads into lessons_ and must not be used after an apply that forgets the lesson.
    return found == lessons_.end() ? nullptr : &found->second;
}

std::optional<std::string> Ledger::digest_of_key(std::string_view key) const
{
    std::optional<DigestBytes> bytes = digest_bytes(key);
    if (!bytes)
        return std::nullopt;
    auto found = by_key_.find(*bytes);
    if (found == by_key_.end())
        return std::nullopt;
    return digest_text(found->second);
}

std::optional<MovedCopy> Ledger::moved(std::string_view name) const
{
    auto digest = moved_digest_.find(std::string(name));
    if (digest == moved_digest_.end())
        return std::nullopt;
    MovedCopy moved{digest_text(digest->second), {}};
    auto lesson = lessons_.find(digest->second);
    std::string at(name);
    // Follows the moves until a name that the lesson still holds. After A to B and B to C, asking
    // for A passes B, which is no longer held, and gives C; after A to B and back, it gives A. If
    // the lesson is gone or no held name is reached, now stays empty.
    for (int step = 0; lesson != lessons_.end() && step < longest_move_chain; ++step) {
        auto next = moved_to_.find(at);
        if (next == moved_to_.end())
            break;
        at = next->second;
        const std::vector<std::string>& copies = lesson->second.copies;
        if (std::find(copies.begin(), copies.end(), at) != copies.end()) {
            moved.now = at;
            break;
        }
    }
    return moved;
}

bool read_ledger(const std::string& path, Ledger* ledger)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A ledger that does not exist yet counts as an empty one.
    if (!fd)
        return errno == ENOENT;
    // Read into the heap: the daemon reads it on a thread of a small stack.
    struct stat info {};
    if (fstat(fd.get(), &info) != 0)
        return false;
    std::string text;
    std::size_t have = 0;
    for (;;) {
        // Leaves room for at least 4096 bytes each time, so a read of 0 can only mean the end. A
        // file of 10000 bytes is read into 10001, then a second read with room up to 14096 finds
        // the end.
        text.resize(std::max(have + 4096, static_cast<std::size_t>(info.st_size) + 1));
        ssize_t n = read_some(fd.get(), text.data() + have, text.size() - have);
        // No line has been applied yet, so a failed read leaves the ledger unchanged.
        if (n < 0)
            return false;
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    // Lines of lessons are some 140 bytes long, most of them with a key.
    ledger->reserve(have / 128);
    std::string_view rest = text;
    while (!rest.empty()) {
        // A last line without a line feed ends with the text, and both calls of min keep the cut
        // inside it. A line that does not parse is skipped and the reading goes on.
        const std::size_t lf = std::min(rest.find('\n'), rest.size());
        (void)ledger->apply_text(rest.substr(0, lf));
        rest.remove_prefix(std::min(lf + 1, rest.size()));
    }
    return true;
}

bool append_to_ledger(const std::string& path, const std::vector<LedgerLine>& lines)
{
    if (lines.empty())
        return true;
    // Reading is needed as well as writing, for the look at the last byte below.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0)
        return false;
    std::string text;
    // Starting from a line feed keeps an empty file from getting a blank first line.
    char last = '\n';
    if (info.st_size > 0 && pread(fd.get(), &last, 1, info.st_size - 1) != 1)
        last = '\n';
    // An earlier write may have been cut off within a line. Ending that line first keeps the first
    // new one from being joined to it and lost.
    if (last != '\n')
        text += '\n';
    for (const LedgerLine& line : lines)
        text += ledger_line_text(line);
    // True means the lines have been committed to disk; after false, some of them may still be in
    // the file.
    return write_all(fd.get(), text) && fdatasync(fd.get()) == 0;
}

}  // namespace vandrel
