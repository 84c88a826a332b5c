// What a lesson is known by when a mail client has changed the copy it
// kept beyond our tagging (LF line ends, a Status: or Received: field of
// its own): a digest of the message's Message-ID and of its body with
// CR LF line ends. Two copies of one message share it, however their
// header blocks and line ends differ.
#pragma once

#include <string>
#include <string_view>

namespace vandrel {

// The key of `message`, 64 hexadecimal digits; empty when it has no
// Message-ID to be known by.
std::string lesson_key(std::string_view message);

// The Message-ID of `message`, unfolded and without blanks; empty when it
// has none.
std::string message_id_of(std::string_view message);

}  // namespace vandrel
