#include "internal/model/text.h"

#include <cstdint>

namespace model {
namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the well-formed UTF-8 sequence starting at s[i] into `c` and its length, or returns 0.
size_t decodeAt(std::string_view s, size_t i, char32_t& c) {
  auto b = static_cast<uint8_t>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<uint8_t>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  return n;
}

// The start of the UTF-8 sequence that ends at s[end - 1].
size_t startOfLast(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  char32_t c = 0;
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = decodeAt(s, begin, c);
    if (n == 0 || !isSpace(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = startOfLast(s, end);
    if (start < begin || decodeAt(s, start, c) != end - start || !isSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace model
