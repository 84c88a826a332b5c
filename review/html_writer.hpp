// Building the review page's HTML so that no outside text can become
// markup: markup comes only from string literals in this program (a
// Markup can be made from nothing else), and every other string goes
// through html_text, the one escaping function.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel {

// Text from anywhere made safe inside an HTML element or a quoted
// attribute: valid UTF-8 without control characters (line feeds and tabs
// kept), and & < > " ' as character references.
std::string html_text(std::string_view text);

// A piece of markup written in this program. The constructor runs at
// compile time only, so a Markup is never made from a runtime string.
struct Markup {
    consteval Markup(const char* literal) : text(literal) {}
    std::string_view text;
};

class HtmlWriter {
public:
    // Markup of ours, as it is.
    HtmlWriter& operator<<(Markup markup)
    {
        out_.append(markup.text);
        return *this;
    }
    // Any string: escaped. (A string literal is Markup; a string of any
    // other source must be a std::string or std::string_view, and is
    // text.)
    template <class T>
    requires std::same_as<T, std::string> || std::same_as<T, std::string_view> HtmlWriter&
    operator<<(const T& text)
    {
        out_.append(html_text(text));
        return *this;
    }
    template <class T>
    requires std::integral<T> HtmlWriter& operator<<(T number)
    {
        out_.append(std::to_string(number));
        return *this;
    }

    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// `text` percent-encoded for a URL's query (every byte but letters,
// digits and -._~), to be written through the writer as text.
std::string url_encoded(std::string_view text);

}  // namespace vandrel
