// UTF-8 checks shared by the text writers (JSON strings, log text values).
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// The length (2..4) of the valid multi-byte UTF-8 sequence at s[i], or 0 when the bytes there are not
// one (a stray or cut-off byte, an overlong form, an encoded surrogate, a code point past U+10FFFF).
// `cp` receives the code point when valid.
inline size_t Utf8SequenceLength(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned c = b(0);
  size_t n;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2; cp = c & 0x1F; min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3; cp = c & 0x0F; min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4; cp = c & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace base
