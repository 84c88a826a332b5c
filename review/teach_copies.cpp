/*
 * Turns a request to teach filed copies into one training session. teach_copies checks the kind
 * and the program, reads the copies into messages, opens the session and teaches them together.
 * One report runs through reading and teaching, and its counts decide whether the outcome is done.
 */
#include "review/teach_copies.hpp"

#include "classifier/mail_reading.hpp"
#include "classifier/teach.hpp"
#include "classifier/training_home.hpp"
#include "classifier/training_session.hpp"
#include "history/display_text.hpp"

namespace vandrel {

TeachOutcome teach_copies(const std::string& home_folder, const std::string& bogofilter,
                          std::string_view kind_name, const std::vector<std::string>& copies)
{
    TeachOutcome outcome;
    std::optional<LessonKind> kind = kind_from_word(kind_name);
    if (!kind || copies.empty()) {
        outcome.message = "nothing to teach";
        return outcome;
    }
    if (bogofilter.empty()) {
        outcome.message = "no bogofilter on PATH to teach with";
        return outcome;
    }
    TrainingHome home;
    home.folder = home_folder;
    home.wordlists = home.folder + "/Bogofilter";
    home.config = home.wordlists + "/bogofilter.cf";
    home.bogofilter = bogofilter;

    // What went wrong first is what the user is told.
    std::string first_problem;
    TeachReport report;
    // Called for problems in reading and in teaching alike. It holds first_problem by reference,
    // so that string must live as long as the report is in use.
    report.on_problem = [&](std::string_view line) {
        if (first_problem.empty())
            first_problem = display_text(line, 300);
    };
    std::vector<GivenMessage> messages;
    for (const std::string& copy : copies) {
        // Only names of filed copies: nothing from a request chooses a path.
        if (!is_copy_name(copy)) {
            outcome.message = "not a filed copy: " + display_text(copy, 200);
            return outcome;
        }
        read_messages(home.folder + "/" + copy, &messages, &report);
    }
    TrainingSession session(home);
    std::string problem;
    if (!session.open(&problem)) {
        outcome.message = display_text(problem, 300);
        return outcome;
    }
    // Problems met while reading stop the lesson before it starts, so one bad copy among three
    // keeps the other two from being taught as well.
    if (report.counts.failed == 0 && report.counts.refused == 0)
        teach(&session, *kind, messages, &report);
    // Tested again because teach adds to the same counts.
    if (report.counts.failed || report.counts.refused) {
        outcome.message = first_problem.empty() ? "the lesson failed" : first_problem;
        return outcome;
    }
    outcome.done = true;
    return outcome;
}

}  // namespace vandrel
