/*
 * Turns a request body into decoded strings, either as a form's list of fields or as a JSON
 * object's map, and gives nullopt as soon as something does not fit, so a caller never gets half a
 * result. Both parsers compare the size with longest_body before they look at a byte. Form pairs
 * are cut apart first and decoded afterwards; JSON goes through a reader that walks the text once
 * with a single position. What comes back owns its bytes and does not point into the body.
 */
#include "review/request_body.hpp"

#include "history/display_text.hpp"

#include <cstdint>

namespace vandrel {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Takes one name or value already cut out of its pair. Decoding the whole body first would turn an
// escaped %26 or %3D into a separator.
std::optional<std::string> form_decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text: for "%7E" at i = 0, i + 2 is 2 and the size is
            // 3, so it passes, while "%7" is refused.
            if (i + 2 >= text.size())
                return std::nullopt;
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// A strict reader of one JSON object of strings.
class JsonReader {
public:
    // Keeps only a view, so the text must outlive the reader. Nothing sets at_ back, so a reader
    // serves for one call of object().
    explicit JsonReader(std::string_view text) : text_(text) {}

    // Each helper moves at_ past what it took, and the order of calls is the grammar. After a
    // comma the loop wants another name, so {"a":"b",} is refused.
    std::optional<std::map<std::string, std::string>> object()
    {
        std::map<std::string, std::string> members;
        skip_blanks();
        if (!take('{'))
            return std::nullopt;
        skip_blanks();
        if (take('}'))
            return finish(std::move(members));
        for (;;) {
            skip_blanks();
            auto name = string();
            skip_blanks();
            if (!name || !take(':'))
                return std::nullopt;
            skip_blanks();
            auto value = string();
            // emplace leaves a member that is already there alone and reports false, which is how
            // a name given twice is refused.
            if (!value || !members.emplace(std::move(*name), std::move(*value)).second)
                return std::nullopt;
            skip_blanks();
            if (take('}'))
                return finish(std::move(members));
            if (!take(','))
                return std::nullopt;
        }
    }

private:
    std::optional<std::map<std::string, std::string>>
    finish(std::map<std::string, std::string> members)
    {
        skip_blanks();
        if (at_ != text_.size())
            return std::nullopt;
        return members;
    }

    void skip_blanks()
    {
        while (at_ < text_.size()
               && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n'
                   || text_[at_] == '\r'))
            ++at_;
    }

    bool take(char c)
    {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // at_ never passes the end of the text, so the subtraction cannot wrap around.
    std::optional<std::uint32_t> four_hex()
    {
        if (text_.size() - at_ < 4)
            return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(text_[at_++]);
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return value;
    }

    // Expects a code of at most 0x10FFFF that is no surrogate; string() sees to both. U+00E9 takes
    // the second branch: 0xE9 >> 6 is 3, giving C3, and 0xE9 & 0x3F is 0x29, giving A9.
    static void append_utf8(std::string& out, std::uint32_t code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    std::optional<std::string> string()
    {
        if (!take('"'))
            return std::nullopt;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                // Text that is no UTF-8 is refused, not mended.
                if (!is_utf8(out))
                    return std::nullopt;
                return out;
            }
            // JSON wants control characters escaped. Without the cast, bytes from 0x80 on would be
            // negative where char is signed, and all text beyond ASCII would be refused here.
            if (static_cast<unsigned char>(c) < 0x20)
                return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size())
                return std::nullopt;
            const char escape = text_[at_++];
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                out += escape;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto code = four_hex();
                if (!code)
                    return std::nullopt;
                if (*code >= 0xD800 && *code <= 0xDBFF) {
                    if (!take('\\') || !take('u'))
                        return std::nullopt;
                    auto low = four_hex();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return std::nullopt;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600. A first half without its second, or a second half alone,
                    // refuses the text.
                    code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                } else if (*code >= 0xDC00 && *code <= 0xDFFF) {
                    return std::nullopt;
                }
                append_utf8(out, *code);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<FormFields> parse_form(std::string_view body)
{
    if (body.size() > longest_body)
        return std::nullopt;
    FormFields fields;
    while (!body.empty()) {
        std::size_t end = body.find('&');
        std::string_view pair = body.substr(0, end);
        body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
        if (pair.empty())
            continue;
        // Tested before the field is added, so 1100 fields pass and one more refuses the form.
        // Empty pairs, as in "a&&b", were skipped above and do not count.
        if (fields.size() == most_form_fields)
            return std::nullopt;
        std::size_t equals = pair.find('=');
        auto name = form_decoded(pair.substr(0, equals));
        // The cut is at the first '=', so "a=b=c" has the value "b=c"; a name without '=' gets an
        // empty value.
        auto value = form_decoded(equals == std::string_view::npos ? std::string_view()
                                                                   : pair.substr(equals + 1));
        if (!name || !value)
            return std::nullopt;
        fields.emplace_back(std::move(*name), std::move(*value));
    }
    return fields;
}

std::optional<std::string> form_value(const FormFields& fields, std::string_view name)
{
    for (const auto& [key, value] : fields) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> parse_json_strings(std::string_view body)
{
    if (body.size() > longest_body)
        return std::nullopt;
    return JsonReader(body).object();
}

}  // namespace vandrel
