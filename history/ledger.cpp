/*
 * Reads the training ledger line by line into a map from digest to lesson. Lines are cut into
 * blank-separated words, and one that fails a check is passed over without ending the read. Lines
 * with the same digest share one Lesson: the last kind read wins, while the copies gather in file
 * order.
 */
#include "history/ledger.hpp"

#include "history/message_digest.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace vandrel {

namespace {

// A ledger line is a digest, a kind and a short path; a longer line is no
// line of ours.
constexpr std::size_t longest_line = 512;

// The next blank-separated word of `line`, taken off its front.
std::string_view next_word(std::string_view* line)
{
    std::size_t start = line->find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        *line = {};
        return {};
    }
    line->remove_prefix(start);
    std::size_t end = line->find_first_of(" \t");
    std::string_view word = line->substr(0, end);
    // The last word empties the view, so a further call returns an empty word; read_ledger relies
    // on this to see that a line has ended.
    line->remove_prefix(end == std::string_view::npos ? line->size() : end);
    return word;
}

}  // namespace

std::string ledger_path(const std::string& home)
{
    std::string path = home;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + "Bogofilter/vandrel-trained";
}

Lessons read_ledger(const std::string& path)
{
    Lessons lessons;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"),
                                                         std::fclose);
    if (!file)
        return lessons;
    // Room for the longest line, its newline and the null that fgets adds.
    char buffer[longest_line + 2];
    bool at_line_start = true;
    while (std::fgets(buffer, sizeof buffer, file.get())) {
        std::string_view line(buffer, std::strlen(buffer));
        const bool starts_line = at_line_start;
        at_line_start = line.ends_with('\n');
        // A line of 600 characters arrives in two pieces: the first lacks the newline, the second
        // does not start a line, so both are dropped. A last line without its newline is dropped
        // too.
        if (!starts_line || !at_line_start)
            continue;
        line.remove_suffix(1);
        std::string_view digest = next_word(&line);
        std::string_view kind = next_word(&line);
        std::string_view copy = next_word(&line);
        // A fourth word rejects the line, so a path containing a blank is never taken in part.
        if (!is_digest(digest) || (kind != "spam" && kind != "ham") || !next_word(&line).empty())
            continue;
        Lesson& lesson = lessons[std::string(digest)];
        lesson.kind = kind;
        if (!copy.empty())
            lesson.copies.emplace_back(copy);
    }
    return lessons;
}

}  // namespace vandrel
