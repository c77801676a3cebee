#include "internal/model/text.h"

#include <cstdint>

#include "pkg/base/utf8.h"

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

// Decodes the well-formed UTF-8 sequence starting at s[i] into `c` and returns its length, or 0 for
// bytes that are not one (overlong forms such as c0 a0 included: they are not white space).
size_t decodeAt(std::string_view s, size_t i, char32_t& c) {
  auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) {
    c = b;
    return 1;
  }
  return base::Utf8SequenceLength(s, i, c);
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
