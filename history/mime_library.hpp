// GMime, the MIME library that decodes what the history shows of a
// message: started once per process, and owners for its objects.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string_view>

namespace vandrel {

// Starts the library the first time it is called; later calls, from any
// thread, return at once.
void start_mime_library();

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
// Owns one reference to a GMime object.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
// Owns a string the library allocated.
using GString = std::unique_ptr<char, GFree>;

// The parser options every reading uses: 8-bit text that is not UTF-8 is
// taken as windows-1252 (a superset of Latin-1, which most such mail is).
struct ParserOptionsFree {
    void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};
std::unique_ptr<GMimeParserOptions, ParserOptionsFree> mime_parser_options();

// The message in `bytes`, parsed from a copy; null when GMime finds none.
GObjectPtr<GMimeMessage> parse_message(std::string_view bytes, GMimeParserOptions* options);

}  // namespace vandrel
