// ASCII case mapping, independent of the C locale: the one way addresses, type names and keys are
// compared without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace base {

// ASCII letters a-z in upper case; every other byte unchanged (UTF-8 text passes through untouched).
constexpr char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

}  // namespace base
