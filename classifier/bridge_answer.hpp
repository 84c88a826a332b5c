// The bridge's answer for one path, planned in full before any of it is
// written, so that its length can be announced first: the tagged copy of
// the message, or a note for a message that cannot be classified.
#pragma once

#include "classifier/message_file.hpp"
#include "classifier/tagging.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// The tagged copy of an open message file.
struct TaggedAnswer {
    TagPlan plan;
    std::string header;            // our verdict header, without its line end
    std::size_t message_size = 0;  // bytes of the file that go into the copy
    std::uint64_t length = 0;
};

// Plans the tagged copy of `file` (open, its head read) with `header`. The
// file's forged verdict fields are renamed in its head, and noted at the
// end of our header (renamed_fields.hpp); its body stays on disk unless it
// needs renaming too. False, with file->problem set, when
// the rest cannot be read or the file has changed size since it was opened.
bool plan_tagged_answer(MessageFile* file, std::string header, TaggedAnswer* answer);

// Writes `lead` (the first answer) and the planned copy to `fd`: the head
// from memory, the body straight from the file. A file that has become
// shorter meanwhile is made up with blanks, so that the answer keeps its
// length, and *problem says so. False when the output fails.
bool write_tagged_answer(int fd, std::string_view lead, const MessageFile& file,
                         const TaggedAnswer& answer, std::string* problem);

// The answer for a message that cannot be classified: one line the daemon
// finds no verdict in, padded with blanks to the file's size when that is
// known, so that the daemon's collecting ends on it in any case; its length
// is no multiple of classifier_piece, so that its last read comes up short.
struct NoteAnswer {
    std::string text;  // the line without its padding and line end
    std::uint64_t length = 0;
};

NoteAnswer note_answer(std::string_view path, std::string_view problem,
                       std::optional<std::size_t> size);

// Writes `lead` (the first answer) and the note to `fd`. False when the
// output fails.
bool write_note_answer(int fd, std::string_view lead, const NoteAnswer& note);

// Printable ASCII only, at most 200 characters: outside text made safe for
// the note and for our error output.
std::string printable(std::string_view text);

}  // namespace vandrel
