/*
 * Runs bogofilter on a filed message and turns its verbose listing into a verdict and a ranked
 * list of words. explain_verdict first checks what the run needs, then hands the open copy to
 * run_to_end and the collected text to parse_verbose_output. The parser takes any text and skips
 * lines it does not recognise, so it also serves for a listing that broke off. Problems come back
 * as text in `error` or `note`.
 */
#include "review/classifier_why.hpp"

#include "history/display_text.hpp"
#include "platform/unique_fd.hpp"
#include "review/child_output.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>

namespace vandrel {

namespace {

constexpr std::string_view verdict_prefix = "X-Bogosity: ";
// A large message names tens of thousands of tokens: a few MiB of output.
constexpr std::size_t most_output = 8 * 1024 * 1024;
constexpr int why_timeout_ms = 30000;

// Cuts the next field off the front of *line: "  3  0.5" gives "3", then "0.5", then empty views.
// A missing column thus comes out empty, which number_in refuses.
std::string_view next_field(std::string_view* line)
{
    std::size_t start = line->find_first_not_of(' ');
    if (start == std::string_view::npos) {
        *line = {};
        return {};
    }
    line->remove_prefix(start);
    std::size_t end = line->find(' ');
    std::string_view field = line->substr(0, end);
    line->remove_prefix(end == std::string_view::npos ? line->size() : end);
    return field;
}

// The whole text must be the number: "0.5x" and an empty text fail, and so does "1.5" when T is
// long.
template <class T>
bool number_in(std::string_view text, T* value)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

// One token line: `  "token"   n  pgood  pbad  fw  U`.
std::optional<WeighedWord> word_line(std::string_view line)
{
    // The first and the last quote bound the token, so one that holds a quote itself stays whole:
    // "a"b" yields a"b. Only spaces may stand before it.
    std::size_t open = line.find('"');
    std::size_t close = line.rfind('"');
    if (open == std::string_view::npos || close <= open
        || line.substr(0, open).find_first_not_of(' ') != std::string_view::npos)
        return std::nullopt;
    WeighedWord word;
    word.word = display_text(line.substr(open + 1, close - open - 1), 200);
    std::string_view rest = line.substr(close + 1);
    // Each call shortens `rest`, and declarators are evaluated from left to right, so their order
    // must be that of the columns.
    std::string_view count = next_field(&rest), ham = next_field(&rest), spam = next_field(&rest),
                     weight = next_field(&rest), used = next_field(&rest);
    if (used != "+" || !number_in(count, &word.count) || !number_in(ham, &word.ham)
        || !number_in(spam, &word.spam) || !number_in(weight, &word.weight))
        return std::nullopt;
    return word;
}

}  // namespace

ClassifierWhy parse_verbose_output(std::string_view output, std::size_t most)
{
    ClassifierWhy why;
    while (!output.empty()) {
        std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        // The first verdict line counts. A later one goes on to word_line, which refuses it for
        // the text at its start.
        if (line.starts_with(verdict_prefix) && why.verdict.empty()) {
            why.verdict = display_text(line.substr(verdict_prefix.size()), 200);
            continue;
        }
        if (auto word = word_line(line))
            why.words.push_back(std::move(*word));
    }
    // A weight of 0.02 lies 0.48 from the middle and comes before 0.9, which lies 0.4 away; equal
    // distances keep bogofilter's order. Sorting must come before the cut, or the first words
    // would be kept instead of the heaviest.
    std::stable_sort(why.words.begin(), why.words.end(),
                     [](const WeighedWord& a, const WeighedWord& b) {
                         return std::fabs(a.weight - 0.5) > std::fabs(b.weight - 0.5);
                     });
    if (why.words.size() > most)
        why.words.resize(most);
    if (why.verdict.empty())
        why.error = "bogofilter gave no verdict";
    return why;
}

ClassifierWhy explain_verdict(const std::string& bogofilter, const std::string& home,
                              const std::string& copy_path, std::size_t most)
{
    ClassifierWhy why;
    if (bogofilter.empty()) {
        why.error = "no bogofilter on PATH";
        return why;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then refuses. The
    // test is made on the open descriptor, so it concerns the very file the child will read.
    UniqueFd copy(open(copy_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!copy || fstat(copy.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why.error = "the filed copy cannot be read";
        return why;
    }
    const std::string wordlists = home + "/Bogofilter";
    if (struct stat lists{}; stat((wordlists + "/wordlist.db").c_str(), &lists) != 0) {
        why.error = "The classifier has learnt nothing yet (no word lists): vandrel-train, or a "
                    "lesson here, teaches it.";
        return why;
    }
    // The bridge's settings: the home's configuration and word lists only,
    // and the verdict words the daemon reads. The copy comes on standard
    // input, so that no path is part of the command.
    const std::vector<std::string> argv{bogofilter,
                                        "-C",
                                        "-c",
                                        wordlists + "/bogofilter.cf",
                                        "-d",
                                        wordlists,
                                        "-vvv",
                                        "--spamicity-tags=Yes, No, Unsure",
                                        "--spamicity-formats=%0.6f, %0.6f, %0.6f"};
    ChildRunOptions options;
    // The descriptor is only lent: `copy` must stay open until run_to_end returns.
    options.input_fd = copy.get();
    options.most_output = most_output;
    options.timeout_ms = why_timeout_ms;
    ChildRun run = run_to_end(bogofilter, argv, options);
    // This covers a child that did not start and one that was killed for taking too long; its
    // partial output is not used.
    if (!run.error.empty()) {
        why.error = display_text(run.error, 300);
        return why;
    }
    if (run.signal != 0) {
        // bogofilter 1.2.5 dies in its verbose listing while its word lists
        // hold only one kind; its verdict came first.
        why = parse_verbose_output(run.output, most);
        // Set after the parse, whose result replaces all of `why`.
        why.note = "bogofilter ended (signal " + std::to_string(run.signal)
            + ") before it listed every word: it does so while its word lists hold only spam or "
              "only ham.";
        return why;
    }
    // 0 spam, 1 ham, 2 unsure; 3 is bogofilter's error.
    if (run.status < 0 || run.status > 2) {
        why.error = "bogofilter failed (status " + std::to_string(run.status) + ")";
        return why;
    }
    return parse_verbose_output(run.output, most);
}

}  // namespace vandrel
