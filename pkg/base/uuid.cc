/*
 * Draws 16 random bytes, overwrites the version and variant bits, and writes them as hex.
 */
#include "pkg/base/uuid.h"

#include <sys/random.h>

#include <cstdint>
#include <cstring>
#include <random>

namespace base {

std::string NewUUIDv4() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof(b)) {
    ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // All 16 bytes are drawn again, including those the kernel did deliver.
  if (got < sizeof(b)) {  // the kernel source failed: fall back to the library's device
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  // Text characters 14 and 19 become '4' and one of 8, 9, a, b: 0xff turns into 0x4f and 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace base
