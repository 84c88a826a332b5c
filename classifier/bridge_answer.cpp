/*
 * Answers are planned first and written second, because AnswerWriter needs the exact length before
 * its first byte. A plan renames fields in the message head and fixes the length; the matching
 * write must then put exactly that many bytes, lead not counted. When planning fails,
 * file->problem becomes the text of a note instead.
 */
#include "classifier/bridge_answer.hpp"

#include "classifier/answer_writer.hpp"
#include "classifier/renamed_fields.hpp"
#include "common/ascii.hpp"
#include "common/limits.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace vandrel {

bool plan_tagged_answer(MessageFile* file, std::string header, TaggedAnswer* answer)
{
    answer->plan = plan_tagging(file->head);
    if (answer->plan.rename_body && !file->whole && !read_whole(file))
        return false;
    std::string& head = file->head;
    const std::size_t end = answer->plan.header_end;
    // One note serves both calls, so body fields are numbered on from those in the header block,
    // as server_copy_of counts them over the whole message.
    RenamedNote renamed;
    rename_and_note(std::span<char>(head).first(end), &renamed);
    if (answer->plan.rename_body)
        rename_and_note(std::span<char>(head).subspan(end), &renamed);
    // Must precede tagged_size, which counts the header with this note in it.
    header += renamed_note_text(renamed);

    answer->message_size = file->whole ? head.size() : std::max(file->size, head.size());
    // bogofilter has read the file by now: its verdict holds for the bytes
    // we send only while the file keeps the size it had.
    struct stat now {};
    if (!file->whole
        && (fstat(file->fd.get(), &now) != 0
            || static_cast<std::size_t>(now.st_size) != answer->message_size)) {
        file->problem = "the file changed while it was classified";
        return false;
    }
    answer->header = std::move(header);
    answer->length = tagged_size(answer->message_size, answer->plan, answer->header);
    return true;
}

bool write_tagged_answer(int fd, std::string_view lead, const MessageFile& file,
                         const TaggedAnswer& answer, std::string* problem)
{
    AnswerWriter out(fd, answer.length);
    if (!out.put_lead(lead))
        return false;
    std::string_view head = file.head;
    const std::size_t end = answer.plan.header_end;
    if (!out.put(head.substr(0, end)) || (answer.plan.add_line_end && !out.put("\r\n"))
        || !out.put(answer.header) || !out.put(answer.plan.line_end))
        return false;
    const std::size_t in_head = std::min(head.size(), answer.message_size);
    if (!out.put(head.substr(end, in_head - end)))
        return false;
    if (in_head < answer.message_size) {
        bool file_short = false;
        if (!out.put_file(file.fd.get(), static_cast<off_t>(in_head), answer.message_size - in_head,
                          &file_short))
            return false;
        if (file_short)
            *problem = "the file became shorter while it was sent";
    }
    // Normally zero blanks. If 5000 bytes were planned and the file gave out after 4200, 800
    // follow; without them AnswerWriter would never write the bytes it still holds.
    return out.put_fill(' ', out.length() - out.written());
}

NoteAnswer note_answer(std::string_view path, std::string_view problem,
                       std::optional<std::size_t> size)
{
    NoteAnswer note;
    note.text = "X-Vandrel-Error: " + printable(path) + ": " + printable(problem);
    // The 2 is for the closing CR LF. The length never drops below this, so the blank count in
    // write_note_answer cannot wrap: 60 bytes of text in a length of 1001 take 939 blanks.
    note.length = note.text.size() + 2;
    if (size && *size > note.length)
        note.length = *size;
    if (note.length % classifier_piece == 0)
        ++note.length;
    return note;
}

bool write_note_answer(int fd, std::string_view lead, const NoteAnswer& note)
{
    AnswerWriter out(fd, note.length);
    return out.put_lead(lead) && out.put(note.text)
        && out.put_fill(' ', note.length - note.text.size() - 2) && out.put("\r\n");
}

std::string printable(std::string_view text)
{
    // Cut before converting, so a long path costs no more than 200 characters; shorter text passes
    // whole.
    return printable_ascii(text.substr(0, 200));
}

}  // namespace vandrel
