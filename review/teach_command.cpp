#include "review/teach_command.hpp"

#include "history/display_text.hpp"
#include "history/row_lesson.hpp"
#include "review/child_output.hpp"

namespace vandrel {

namespace {

// A thousand messages take vandrel-train a second or two.
constexpr int teach_timeout_ms = 120000;

// The last line of what the command said, fit to show.
std::string last_line(std::string_view said)
{
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
        said.remove_suffix(1);
    std::size_t start = said.rfind('\n');
    return display_text(start == std::string_view::npos ? said : said.substr(start + 1), 300);
}

}  // namespace

TeachOutcome teach_copies(const std::string& program, const std::string& home,
                          std::string_view kind, const std::vector<std::string>& copies)
{
    TeachOutcome outcome;
    if (program.empty()) {
        outcome.message = "no vandrel-train beside vandrel-review to teach with";
        return outcome;
    }
    if ((kind != "spam" && kind != "ham") || copies.empty()) {
        outcome.message = "nothing to teach";
        return outcome;
    }
    // Only paths of filed copies, made absolute: nothing from a request
    // reaches the command line but the choice of kind.
    std::vector<std::string> argv{program, "--home", home, std::string(kind)};
    for (const std::string& copy : copies) {
        if (!is_copy_path(copy)) {
            outcome.message = "not a filed copy: " + display_text(copy, 200);
            return outcome;
        }
        argv.push_back(home + "/" + copy);
    }
    ChildRunOptions options;
    options.keep_error_output = true;
    options.most_output = 64 * 1024;
    options.timeout_ms = teach_timeout_ms;
    ChildRun run = run_to_end(program, argv, options);
    if (!run.error.empty() || run.signal != 0) {
        outcome.message = run.signal != 0
            ? "vandrel-train ended by signal " + std::to_string(run.signal)
            : display_text(run.error, 300);
        return outcome;
    }
    if (run.status != 0) {
        std::string said = last_line(run.output);
        outcome.message = "vandrel-train failed (status " + std::to_string(run.status) + ")"
            + (said.empty() ? "" : ": " + said);
        return outcome;
    }
    outcome.done = true;
    return outcome;
}

}  // namespace vandrel
