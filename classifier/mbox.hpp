// The messages of an mbox file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

// True for a file that is an mbox: it opens with a "From " line.
bool is_mbox(std::string_view data);

// The messages of the mbox `data`, without their "From " lines: a message
// starts at each "From " line that follows an empty line (or opens the
// file). A body line quoted as ">From ..." (">>From ...", and so on)
// loses one ">", and the empty line before the next "From " belongs to
// the mbox, not to the message.
std::vector<std::string> mbox_messages(std::string_view data);

}  // namespace vandrel
