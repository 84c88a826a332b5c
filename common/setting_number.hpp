// The numbers a user may set in the environment of ruvane or kessad, and
// the one rule every one of them is read by: unset or empty means its
// default; anything else must be decimal digits alone, of a value from its
// least to its most. Each program reads its settings once, at its start
// (ruvane refuses to start on a bad one, kessad logs it and keeps the
// default).
#pragma once

#include <functional>
#include <string>

namespace vandrel {

struct NumberSetting {
    const char* name;  // the environment variable
    const char* unit;  // what the number counts, for the fault: "seconds"
    long long least;
    long long most;
    long long otherwise;  // the default
};

// Where settings are looked up: std::getenv, or a test's table. Null for a
// variable that is not set.
using Environment = std::function<const char*(const char* name)>;

// The value `text` (null when the variable is not set) gives the setting,
// or its default with *fault saying why the text is none ("no whole number
// of seconds from 1 to 86400"); *fault is left alone for a good one.
long long read_setting(const NumberSetting& setting, const char* text, std::string* fault);

// The same, looked up in `environment`.
long long read_setting(const NumberSetting& setting, const Environment& environment,
                       std::string* fault);

}  // namespace vandrel
