#include "review/json_writer.hpp"

#include "history/display_text.hpp"

#include <cmath>
#include <cstdio>

namespace vandrel {

namespace {

constexpr std::size_t longest_string = 16 * 1024 * 1024;

}  // namespace

std::string json_string(std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    const std::string clean = display_text(text, longest_string, true);
    std::string out = "\"";
    for (char c : clean) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '<':
        case '>':
        case '&':
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

void JsonWriter::before_value()
{
    if (!out_.empty() && out_.back() != ':' && !first_)
        out_ += ',';
    first_ = false;
}

JsonWriter& JsonWriter::begin_object()
{
    before_value();
    out_ += '{';
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::end_object()
{
    out_ += '}';
    first_ = false;
    return *this;
}

JsonWriter& JsonWriter::begin_array()
{
    before_value();
    out_ += '[';
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::end_array()
{
    out_ += ']';
    first_ = false;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    before_value();
    out_ += json_string(name);
    out_ += ':';
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text)
{
    before_value();
    out_ += json_string(text);
    return *this;
}

JsonWriter& JsonWriter::value(const std::optional<std::string>& text)
{
    return text ? value(std::string_view(*text)) : null();
}

JsonWriter& JsonWriter::value(std::int64_t number)
{
    before_value();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::value(const std::optional<double>& number)
{
    if (!number || !std::isfinite(*number))
        return null();
    before_value();
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", *number);
    out_ += text;
    return *this;
}

JsonWriter& JsonWriter::null()
{
    before_value();
    out_ += "null";
    return *this;
}

}  // namespace vandrel
