/*
 * Renames verdict fields in the message's own buffer and turns the record of that into header text
 * and back. The count of lines runs on in the note from call to call, so the parts of a message
 * must be given in order and with the same note. The text leaves out a spelling that is the usual
 * one, and the parser fills it in again.
 */
#include "classifier/renamed_fields.hpp"

#include "common/ascii.hpp"
#include "common/verdict_field.hpp"

#include <charconv>
#include <cstring>

namespace vandrel {

namespace {

constexpr std::string_view more_word = "more";
// Places beyond this are no places in a message we could have tagged.
constexpr std::size_t largest_place = 100000000;

}  // namespace

void rename_and_note(std::span<char> lines, RenamedNote* note)
{
    std::string_view text(lines.data(), lines.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = line_length(text, pos);
        std::string_view line = text.substr(pos, length);
        if (is_verdict_field(line)) {
            ++note->lines_seen;
            // Past the limit a field is still counted and renamed; only its place and spelling go
            // unrecorded.
            if (note->fields.size() < most_renamed_noted)
                note->fields.push_back(
                    {note->lines_seen, std::string(line.substr(0, verdict_header_name.size()))});
            else
                note->complete = false;
            // Both names are ten characters long, so no byte of the message shifts. The spelling
            // has to be copied out first, because line looks into these same bytes.
            std::memcpy(lines.data() + pos, forged_header_name.data(), forged_header_name.size());
        } else if (line.starts_with(forged_header_name)) {
            // A sender's own line of that name takes a place too: if it comes before "x-BOGOSITY",
            // the renamed field is noted as "2:x-BOGOSITY".
            ++note->lines_seen;
        }
        pos += length;
    }
}

std::string renamed_note_text(const RenamedNote& note)
{
    if (note.fields.empty())
        return {};
    std::string text(renamed_note_opening);
    for (std::size_t i = 0; i < note.fields.size(); ++i) {
        if (i > 0)
            text += '+';
        text += std::to_string(note.fields[i].place);
        if (note.fields[i].spelling != verdict_header_name) {
            text += ':';
            text += note.fields[i].spelling;
        }
    }
    if (!note.complete) {
        text += '+';
        text += more_word;
    }
    return text;
}

std::optional<RenamedNote> parse_renamed_note(std::string_view text)
{
    RenamedNote note;
    std::size_t last_place = 0;
    while (true) {
        const std::size_t plus = text.find('+');
        std::string_view entry = text.substr(0, plus);
        // The word counts only as the last entry: "2+more+5" goes on to the number check and is
        // refused.
        if (entry == more_word && plus == std::string_view::npos) {
            note.complete = false;
            return note;
        }
        RenamedField field;
        const std::size_t colon = entry.find(':');
        std::string_view number = entry.substr(0, colon);
        auto [end, error] =
            std::from_chars(number.data(), number.data() + number.size(), field.place);
        // The whole entry up to the colon must be a number, so "2x" and an empty entry fail, and
        // places must rise: "5+2" and "2+2" are refused.
        if (error != std::errc() || end != number.data() + number.size() || field.place == 0
            || field.place <= last_place || field.place > largest_place
            || note.fields.size() == most_renamed_noted)
            return std::nullopt;
        last_place = field.place;
        field.spelling = verdict_header_name;
        if (colon != std::string_view::npos) {
            field.spelling = entry.substr(colon + 1);
            // Only the case of letters may differ, which keeps the length equal when the name is
            // put back.
            if (!equals_nocase(field.spelling, verdict_header_name))
                return std::nullopt;
        }
        note.fields.push_back(std::move(field));
        if (plus == std::string_view::npos)
            return note;
        text.remove_prefix(plus + 1);
    }
}

}  // namespace vandrel
