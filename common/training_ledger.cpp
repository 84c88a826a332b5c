#include "common/training_ledger.hpp"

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

bool is_name_character(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.'
        || c == '_' || c == '-';
}

// Splits at blanks and tabs.
std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string_view::npos)
            break;
        std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return words;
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

bool is_copy_name(std::string_view name)
{
    if (name.size() > longest_copy_name || !name.starts_with("Messages/"))
        return false;
    name.remove_prefix(9);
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
    if (line.size() > longest_ledger_line)
        return std::nullopt;
    std::vector<std::string_view> words = words_of(line);
    if (words.size() < 2 || !is_message_digest(words[0]))
        return std::nullopt;
    LedgerLine parsed;
    parsed.digest = words[0];
    parsed.kind = kind_from_word(words[1]);
    if (!parsed.kind && words[1] != forgotten_word)
        return std::nullopt;
    for (std::size_t i = 2; i < words.size(); ++i) {
        std::string_view word = words[i];
        if (word.starts_with(from_prefix) && is_copy_name(word.substr(from_prefix.size())))
            parsed.moved_from = word.substr(from_prefix.size());
        else if (word.starts_with(key_prefix) && is_message_digest(word.substr(key_prefix.size())))
            parsed.key = word.substr(key_prefix.size());
        else if (i == 2 && is_copy_name(word))
            parsed.copy = word;
    }
    if (parsed.copy.empty())
        parsed.moved_from.clear();
    return parsed;
}

std::string ledger_line_text(const LedgerLine& line)
{
    std::string text = line.digest;
    text += ' ';
    text += line.kind ? kind_word(*line.kind) : forgotten_word;
    if (!line.copy.empty()) {
        text += ' ';
        text += line.copy;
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
    if (!line.kind) {
        if (auto found = lessons_.find(line.digest); found != lessons_.end()) {
            if (!found->second.key.empty())
                by_key_.erase(found->second.key);
            lessons_.erase(found);
        }
        return;
    }
    Lesson& lesson = lessons_[line.digest];
    lesson.kind = *line.kind;
    if (!line.key.empty()) {
        lesson.key = line.key;
        by_key_[line.key] = line.digest;
    }
    if (line.copy.empty())
        return;
    if (!line.moved_from.empty()) {
        std::erase(lesson.copies, line.moved_from);
        moved_to_[line.moved_from] = line.copy;
        moved_digest_[line.moved_from] = line.digest;
    }
    if (std::find(lesson.copies.begin(), lesson.copies.end(), line.copy) == lesson.copies.end())
        lesson.copies.push_back(line.copy);
}

const Lesson* Ledger::find(std::string_view digest) const
{
    auto found = lessons_.find(std::string(digest));
    return found == lessons_.end() ? nullptr : &found->second;
}

const std::string* Ledger::digest_of_key(std::string_view key) const
{
    auto found = by_key_.find(std::string(key));
    return found == by_key_.end() ? nullptr : &found->second;
}

std::optional<MovedCopy> Ledger::moved(std::string_view name) const
{
    auto digest = moved_digest_.find(std::string(name));
    if (digest == moved_digest_.end())
        return std::nullopt;
    MovedCopy moved{digest->second, {}};
    const Lesson* lesson = find(moved.digest);
    std::string at(name);
    for (int step = 0; lesson && step < longest_move_chain; ++step) {
        auto next = moved_to_.find(at);
        if (next == moved_to_.end())
            break;
        at = next->second;
        if (std::find(lesson->copies.begin(), lesson->copies.end(), at) != lesson->copies.end()) {
            moved.now = at;
            break;
        }
    }
    return moved;
}

bool read_ledger(const std::string& path, Ledger* ledger)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT;
    // Read into the heap: the daemon reads it on a thread of a small stack.
    struct stat info {};
    if (fstat(fd.get(), &info) != 0)
        return false;
    std::string text;
    std::size_t have = 0;
    for (;;) {
        text.resize(std::max(have + 4096, static_cast<std::size_t>(info.st_size) + 1));
        ssize_t n = read_some(fd.get(), text.data() + have, text.size() - have);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t lf = std::min(rest.find('\n'), rest.size());
        if (std::optional<LedgerLine> line = parse_ledger_line(rest.substr(0, lf)))
            ledger->apply(*line);
        rest.remove_prefix(std::min(lf + 1, rest.size()));
    }
    return true;
}

bool append_to_ledger(const std::string& path, const std::vector<LedgerLine>& lines)
{
    if (lines.empty())
        return true;
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0)
        return false;
    std::string text;
    char last = '\n';
    if (info.st_size > 0 && pread(fd.get(), &last, 1, info.st_size - 1) != 1)
        last = '\n';
    if (last != '\n')
        text += '\n';
    for (const LedgerLine& line : lines)
        text += ledger_line_text(line);
    return write_all(fd.get(), text) && fdatasync(fd.get()) == 0;
}

}  // namespace vandrel
