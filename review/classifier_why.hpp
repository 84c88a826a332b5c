// Why the classifier judges a message as it does now: the real bogofilter
// run as the bridge runs it (the home's configuration and word lists, the
// same verdict words), verbose, on the filed copy; the words that weighed
// most, from its own output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

struct WeighedWord {
    std::string word;     // the token, as bogofilter names it ("subj:offer")
    long count = 0;       // messages of the word lists that hold it
    double ham = 0;       // its share of the ham learnt (bogofilter's pgood)
    double spam = 0;      // its share of the spam learnt (pbad)
    double weight = 0.5;  // its spamicity (fw): above 0.5 it leans to spam
};

struct ClassifierWhy {
    std::string error;               // why there is no explanation; empty when there is one
    std::string verdict;             // the X-Bogosity value now: "Yes, tests=..., spamicity=..."
    std::vector<WeighedWord> words;  // those that counted, the heaviest first
    std::string note;                // why the words may be missing, when they may
};

// The words bogofilter's -vvv output says counted (marked '+'), ordered by
// how far their weight lies from 0.5, at most `most`.
ClassifierWhy parse_verbose_output(std::string_view output, std::size_t most);

// Runs `bogofilter` (the real one) on the copy at `copy_path` with the
// home's Bogofilter/ folder, bounded in time and output.
ClassifierWhy explain_verdict(const std::string& bogofilter, const std::string& home,
                              const std::string& copy_path, std::size_t most = 20);

}  // namespace vandrel
