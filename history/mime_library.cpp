/*
 * Starts GMime and parses messages with it; the functions that make GMime objects start the
 * library themselves, so their callers need not.
 */
#include "history/mime_library.hpp"

#include <mutex>

namespace vandrel {

void start_mime_library()
{
    static std::once_flag started;
    std::call_once(started, [] { g_mime_init(); });
}

std::unique_ptr<GMimeParserOptions, ParserOptionsFree> mime_parser_options()
{
    start_mime_library();
    std::unique_ptr<GMimeParserOptions, ParserOptionsFree> options(g_mime_parser_options_new());
    // The order matters: windows-1252 accepts nearly any bytes, so in first place it would also
    // claim valid UTF-8. The null ends the list.
    const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options.get(), fallback);
    return options;
}

GObjectPtr<GMimeMessage> parse_message(std::string_view bytes, GMimeParserOptions* options)
{
    start_mime_library();
    // The stream holds a copy: the message's parts may go on reading it.
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GObjectPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), options));
}

}  // namespace vandrel
