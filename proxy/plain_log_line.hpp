// The screen's log lines as plain text, for an output that is no terminal
// (a journal, a file): what the log area shows, one line each.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vandrel {

// "2024-05-01T09:30:00+02:00 text\n": the local time `when` in ISO 8601
// with its offset from UTC, a blank and the text as the screen shows it.
// Control bytes are left out (a tab becomes a blank) and bytes from 128 on
// become the code page's glyphs in UTF-8, so the line holds no escape
// sequence and no line break of its own.
std::string plain_log_line(std::string_view text, std::time_t when);

}  // namespace vandrel
