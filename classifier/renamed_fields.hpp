// What the bridge renamed in a message, noted in our own verdict header so
// that the teaching path can give a client's copy back its forged verdict
// fields, exactly, from that copy alone.
//
// A renamed field is named by its place among the lines of the tagged copy
// that begin with "X-Not-Ours" (the first is 1), counted from the copy's
// start: lines a sender wrote with that name count too, which is why the
// note is needed at all. Its old spelling follows a colon unless it was
// "X-Bogosity". Our header then ends in ", renamed=2+5:x-BOGOSITY"; a
// message with more renamed fields than are noted ends the list in "+more".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

// The most renamed fields one note names: a message with thousands of them
// must not make our header that long.
inline constexpr std::size_t most_renamed_noted = 16;

struct RenamedField {
    std::size_t place = 0;  // among the "X-Not-Ours" lines, from 1
    std::string spelling;   // the name as the sender wrote it
};

struct RenamedNote {
    std::vector<RenamedField> fields;
    bool complete = true;  // false: more were renamed than are named
    // "X-Not-Ours" lines seen so far, renamed or not.
    std::size_t lines_seen = 0;
};

// Renames, in place, every verdict field among `lines` (which start at a
// line start and follow the lines already noted in `note`) and notes it.
void rename_and_note(std::span<char> lines, RenamedNote* note);

// The text our header ends in: ", renamed=..." or, when nothing was
// renamed, nothing.
std::string renamed_note_text(const RenamedNote& note);

// Reads the list of a note back: what follows ", renamed=" in our header,
// up to the end of its value. nullopt when the text is no list of ours.
std::optional<RenamedNote> parse_renamed_note(std::string_view text);

// The separator and name that open the note in our header.
inline constexpr std::string_view renamed_note_opening = ", renamed=";

}  // namespace vandrel
