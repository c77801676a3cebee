// Text helpers shared by the readers of user-entered configuration values.
#pragma once

#include <string>
#include <string_view>

namespace model {

// `s` without leading and trailing white space: ASCII blanks and control spaces and every other Unicode
// white space character (no-break space, ideographic space U+3000 and the like), read as UTF-8.
std::string_view TrimSpace(std::string_view s);

}  // namespace model
