// The API's JSON: strings escaped so that any text is data (valid UTF-8,
// control characters and < > & as \u escapes, so that no browser that
// sniffs takes it for markup).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

// Builds one JSON value: objects and arrays with their commas placed.
class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The name of the next member of an object.
    JsonWriter& key(std::string_view name);
    JsonWriter& value(std::string_view text);
    JsonWriter& value(const std::optional<std::string>& text);  // null when none
    JsonWriter& value(std::int64_t number);
    JsonWriter& value(const std::optional<double>& number);  // null when none
    JsonWriter& null();

    std::string take() { return std::move(out_); }

private:
    void before_value();
    std::string out_;
    bool first_ = true;  // no member or element yet at this level
};

}  // namespace vandrel
