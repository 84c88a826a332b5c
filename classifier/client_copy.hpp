// The copy of a message a mail client received through the proxy made
// back into the message as the server sent it, which is what the daemon
// filed and what a lesson learns: our verdict header taken out, the
// verdict fields the bridge renamed given their names back.
#pragma once

#include "classifier/renamed_fields.hpp"

#include <string>
#include <string_view>

namespace vandrel {

struct ServerCopy {
    std::string message;
    bool was_tagged = false;  // our verdict header was in the copy
    // The client changed the copy beyond our tagging: its line ends were
    // all LF and are CR LF again here, or it has more renamed fields than
    // our header names, so that some stay renamed.
    bool line_ends_restored = false;
    bool renamed_incomplete = false;
};

// The server's message for `copy`; a message without our verdict header
// comes back as it is.
ServerCopy server_copy_of(std::string_view copy);

// True when `line` (without its line end) is a verdict header as the
// bridge writes it, "X-Bogosity: Yes, tests=bogofilter, spamicity=0.999999,
// version=1.2.5" and its note of renamed fields, which goes to *note.
bool is_our_verdict_header(std::string_view line, RenamedNote* note);

}  // namespace vandrel
