// Registering messages in the word lists with the real bogofilter, in
// bulk: one run per batch of files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

// Messages per bogofilter run: bulk speed without an endless command line.
inline constexpr std::size_t registration_batch = 1000;

struct WordListWriter {
    std::string bogofilter;  // the real one
    std::string config;      // bogofilter.cf
    std::string wordlists;   // the folder of the word lists to write
};

// bogofilter's registration options: learn as spam or as ham, or move an
// earlier registration of the other kind over to this one.
inline constexpr std::string_view learn_spam = "-s";
inline constexpr std::string_view learn_ham = "-n";
inline constexpr std::string_view correct_to_spam = "-Ns";
inline constexpr std::string_view correct_to_ham = "-Sn";

// Registers the files `names` of `folder` (plain names of ours, so that no
// name of the user's is ever part of a command) with `option`, in one
// bogofilter run. Returns its exit status, or -1 when it could not be
// started or ended by a signal.
int register_files(const WordListWriter& writer, std::string_view option, const std::string& folder,
                   const std::vector<std::string>& names);

}  // namespace vandrel
