// The hint a new user needs: until the classifier has learnt from their
// mail, every message passes unclassified, and the screen says how to teach
// it instead of showing one silent error per message.
#pragma once

#include <string>

namespace vandrel {

// True when the home's classifier has word lists to judge with.
bool has_word_lists(const std::string& home_folder);

// Writes the hint on the screen once when the home of this proxy has no
// word lists yet.
void hint_if_untrained();

}  // namespace vandrel
