// A model of a terminal for the screen tests: it keeps what each position
// shows and complains about anything it does not know.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::test {

// A small terminal model: it knows only cursor moves (CSI r;c H), SGR
// (CSI ...m) and erase (CSI 2J). Any other escape or control byte in the
// output is recorded as a fault, since a cell's content must never act on
// the terminal.
struct ModelTerminal {
    // The colours are kept as the SGR numbers received, such as 91 or 100, so tests compare them
    // with the codes sent.
    struct Shown {
        std::string glyph;
        int foreground;
        int background;
    };
    // Keyed by row and column from zero. It holds what was written since the last erase, so a
    // missing key means nothing was drawn there.
    std::map<std::pair<int, int>, Shown> cells;
    std::vector<std::string> faults;
    int erases = 0;
    bool alternate_screen = false;
    bool cursor_visible = true;
    bool autowrap = true;
    // The unsplit parameters of each CSI ... t, for example 8;32;96.
    std::vector<std::string> size_requests;
    // The cursor and colours carry over from one feed to the next.
    int row = 0;
    int column = 0;
    // 39 and 49 are the SGR codes for the default text and background colours.
    int foreground = 39;
    int background = 49;

    // Each pass of the loop takes one escape sequence, one control byte or one character and moves
    // i past it. A sequence must lie whole within one call: one cut off at the end is a fault and
    // is not continued by the next feed.
    void feed(const std::string& out)
    {
        for (std::size_t i = 0; i < out.size();) {
            const auto byte = static_cast<unsigned char>(out[i]);
            if (byte == 0x1B) {
                if (i + 1 >= out.size() || out[i + 1] != '[') {
                    faults.push_back("bare escape at " + std::to_string(i));
                    // Just the escape byte is skipped, so the bytes after it are read as ordinary
                    // output.
                    ++i;
                    continue;
                }
                std::size_t end = i + 2;
                const bool is_private = end < out.size() && out[end] == '?';
                if (is_private)
                    ++end;
                while (end < out.size()
                       && ((out[end] >= '0' && out[end] <= '9') || out[end] == ';'))
                    ++end;
                if (end >= out.size()) {
                    faults.push_back("unfinished sequence");
                    break;
                }
                // For ESC [21;2H at index 0, first is 2 and end is 6, which makes params 21;2 and
                // numbers 21 and 2.
                const std::size_t first = i + 2 + (is_private ? 1 : 0);
                const std::string params = out.substr(first, end - first);
                std::vector<int> numbers;
                std::size_t from = 0;
                // The <= lets an empty string through once, giving a single 0. So ESC [m works as
                // a reset, and numbers.at(0) exists for every sequence.
                while (from <= params.size()) {
                    const std::size_t semi = params.find(';', from);
                    const std::string part = params.substr(
                        from, semi == std::string::npos ? std::string::npos : semi - from);
                    numbers.push_back(part.empty() ? 0 : std::stoi(part));
                    if (semi == std::string::npos)
                        break;
                    from = semi + 1;
                }
                if (is_private) {
                    const bool on = out[end] == 'h';
                    if (numbers.at(0) == 1049)
                        alternate_screen = on;
                    else if (numbers.at(0) == 25)
                        cursor_visible = on;
                    else if (numbers.at(0) == 7)
                        autowrap = on;
                    else
                        faults.push_back("unknown private mode " + std::to_string(numbers.at(0)));
                    i = end + 1;
                    continue;
                }
                switch (out[end]) {
                case 'H':
                    // The sequence counts from one and the model from zero: 21;2 means row 20,
                    // column 1. Both numbers are required, since at(1) throws without the second.
                    row = numbers.at(0) - 1;
                    column = numbers.at(1) - 1;
                    break;
                case 'm':
                    // The numbers take effect from left to right: 0;30;100 first restores the
                    // defaults and then sets both colours.
                    for (int n : numbers) {
                        if (n == 0) {
                            foreground = 39;
                            background = 49;
                        } else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) {
                            foreground = n;
                        } else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) {
                            background = n;
                        } else {
                            faults.push_back("unknown SGR " + std::to_string(n));
                        }
                    }
                    break;
                case 't':
                    size_requests.push_back(params);
                    break;
                case 'J':
                    ++erases;
                    // The cursor and the colours stay as they were; an erase forgets only the
                    // cells.
                    cells.clear();
                    break;
                default:
                    faults.push_back(std::string("unknown sequence ") + out[end]);
                }
                i = end + 1;
                continue;
            }
            if (byte < 0x20 || byte == 0x7F) {
                faults.push_back("control byte " + std::to_string(byte));
                ++i;
                continue;
            }
            // The first byte tells the length: 0xC2 starts a two-byte character and 0xE2 a
            // three-byte one.
            std::size_t length = byte < 0x80 ? 1 : byte >= 0xE0 ? 3 : 2;
            cells[{row, column}] = Shown{out.substr(i, length), foreground, background};
            // There is no wrap at a right edge. Output that runs too far lands in a column beyond
            // the expected width, where a test can find it.
            ++column;
            i += length;
        }
    }
};

}  // namespace vandrel::test
