// The schema document the platform builds this driver's configuration forms from.
#pragma once

#include <string_view>

namespace service {

// The document: a JSON-like object literal in parentheses (tab-indented, some lists and objects with a
// trailing comma) describing the instance, model and device settings, the tag and the command objects.
// Its value names are exactly the field keys of the decoded entries. The same text on every call;
// thread-safe.
std::string_view DriverSchema();

}  // namespace service
