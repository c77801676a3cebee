// The two line formats: JSON objects and key=value text, one line each (ending in '\n').
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "runtime/logger/field.h"
#include "runtime/logger/level.h"

namespace logger {

// {"time":RFC 3339 (local offset, fraction digits as needed),"level":..,"msg":..,fields in order}.
std::string FormatJSONLine(base::Time t, Severity s, std::string_view msg, const Fields& fields);
// time=RFC 3339 with milliseconds level=.. msg=.. key=value...; a value is quoted (with escapes)
// when empty or holding a space, '=', '"' or a character that does not print.
// Appended to `out`, which is expected empty: a caller reusing one buffer allocates nothing.
void AppendTextLine(std::string& out, base::Time t, Severity s, std::string_view msg, const Fields& fields);

}  // namespace logger
