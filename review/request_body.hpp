// The bodies a request may carry: the page's forms
// (application/x-www-form-urlencoded) and the API's small JSON objects.
// Both come from outside: bounded and strict.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrel {

// The most a request body may hold: a form with a thousand ids fits.
inline constexpr std::size_t longest_body = 96 * 1024;
// The most fields a form may have.
inline constexpr std::size_t most_form_fields = 1100;

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The fields of a form body in their order ("a=1&b=x+y&b=%7E"): '+' is a
// blank and %XX a byte. nullopt for a body over the bounds or a broken
// escape.
std::optional<FormFields> parse_form(std::string_view body);

// The first value of `name` in `fields`, or nullopt.
std::optional<std::string> form_value(const FormFields& fields, std::string_view name);

// A JSON object whose members are all strings ({"as": "spam"}), its
// escapes decoded (\uXXXX to UTF-8, pairs of surrogates joined). nullopt
// for anything else: another kind of value, a name given twice, trailing
// text, text that is no UTF-8, or a body over the bound.
std::optional<std::map<std::string, std::string>> parse_json_strings(std::string_view body);

}  // namespace vandrel
