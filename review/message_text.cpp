#include "review/message_text.hpp"

#include "history/display_text.hpp"
#include "history/mime_library.hpp"
#include "platform/read_all.hpp"
#include "platform/regular_file.hpp"

#include <algorithm>
#include <memory>
#include <span>

namespace vandrel {

namespace {

constexpr std::size_t field_limit = 4000;

void add_field(MessageText* text, const char* name, const char* value)
{
    if (!value || !*value)
        return;
    std::string shown = display_text(value, field_limit);
    if (shown.find_first_not_of(' ') != std::string::npos)
        text->fields.emplace_back(name, std::move(shown));
}

void add_addresses(MessageText* text, const char* name, InternetAddressList* list)
{
    if (!list || internet_address_list_length(list) == 0)
        return;
    GString value(internet_address_list_to_string(list, nullptr, FALSE));
    add_field(text, name, value.get());
}

void add_part(MessageText* text, GMimeObject* object, std::size_t* shown)
{
    if (GMIME_IS_MULTIPART(object))
        return;  // its parts follow
    MessagePart part;
    if (GMimeContentType* type = g_mime_object_get_content_type(object)) {
        GString mime_type(g_mime_content_type_get_mime_type(type));
        part.type = display_text(mime_type ? mime_type.get() : "", 200);
        part.html = g_mime_content_type_is_type(type, "text", "html");
    }
    if (GMIME_IS_PART(object)) {
        if (const char* name = g_mime_part_get_filename(GMIME_PART(object)))
            part.name = display_text(name, 300);
    }
    if (GMIME_IS_TEXT_PART(object)) {
        part.has_text = true;
        GString decoded(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
        std::string_view all = decoded ? std::string_view(decoded.get()) : std::string_view();
        const std::size_t room =
            std::min(part_text_limit, message_text_limit - std::min(message_text_limit, *shown));
        part.text = display_text(all, room, true);
        part.text_cut = all.size() > room;
        *shown += part.text.size();
    }
    text->parts.push_back(std::move(part));
}

}  // namespace

MessageText message_text_of(std::string_view bytes)
{
    MessageText text;
    auto options = mime_parser_options();
    GObjectPtr<GMimeMessage> message = parse_message(bytes, options.get());
    if (!message)
        return text;
    text.read = true;
    add_addresses(&text, "From", g_mime_message_get_from(message.get()));
    add_addresses(&text, "To", g_mime_message_get_to(message.get()));
    add_addresses(&text, "Cc", g_mime_message_get_cc(message.get()));
    add_addresses(&text, "Reply-To", g_mime_message_get_reply_to(message.get()));
    add_field(&text, "Subject", g_mime_message_get_subject(message.get()));
    add_field(&text, "Date", g_mime_object_get_header(GMIME_OBJECT(message.get()), "Date"));
    add_field(&text, "Message-ID", g_mime_message_get_message_id(message.get()));

    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    if (!top)
        return text;
    std::size_t shown = 0;
    if (!GMIME_IS_MULTIPART(top)) {
        add_part(&text, top, &shown);
        return text;
    }
    std::unique_ptr<GMimePartIter, void (*)(GMimePartIter*)> parts(g_mime_part_iter_new(top),
                                                                   g_mime_part_iter_free);
    for (bool more = g_mime_part_iter_is_valid(parts.get()); more;
         more = g_mime_part_iter_next(parts.get())) {
        if (text.parts.size() == most_parts) {
            text.more_parts = true;
            break;
        }
        add_part(&text, g_mime_part_iter_get_current(parts.get()), &shown);
    }
    return text;
}

MessageText read_message_text(const std::string& path)
{
    std::optional<RegularFile> file = open_regular(path);
    if (!file)
        return {};
    const int fd = file->fd.get();
    std::string bytes;
    bytes.resize(message_read_limit + 1);
    bytes.resize(read_all(fd, std::span<char>(bytes.data(), bytes.size())));
    const bool cut = bytes.size() > message_read_limit;
    if (cut)
        bytes.resize(message_read_limit);
    MessageText text = message_text_of(bytes);
    text.cut = cut;
    return text;
}

}  // namespace vandrel
