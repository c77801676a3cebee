/*
 * Converts bytes to hex text and back, two digits per byte with the high half first. Encoding
 * differs only in the digit table, while decoding takes either case and stops at the first bad
 * character.
 */
#include "pkg/base/hex.h"

namespace base {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

std::string Encode(std::span<const uint8_t> bytes, const char* digits) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Status InvalidByte(char c) {
  // Unsigned, so bytes from 0x80 up do not turn negative; 'g' is reported as U+0067 'g', while
  // 0xFF gives U+00FF without the quoted character.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    return ErrorfCode(Code::kInvalidArgument, "encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  }
  return ErrorfCode(Code::kInvalidArgument, "encoding/hex: invalid byte: U+{:04X}", u);
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes) { return Encode(bytes, kLower); }
std::string HexEncodeUpper(std::span<const uint8_t> bytes) { return Encode(bytes, kUpper); }

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    out.push_back(kLower[b >> 4]);
    out.push_back(kLower[b & 0x0f]);
  }
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  // An odd length rounds down: "abc" gets one byte, dropped when HexDecodeInto returns its error.
  std::vector<uint8_t> out(text.size() / 2);
  if (auto st = HexDecodeInto(text, out); !st.ok()) return st;
  return out;
}

// The caller's buffer must hold at least half the text's length; after an error, pairs decoded
// earlier remain in it.
Status HexDecodeInto(std::string_view text, std::span<uint8_t> out) {
  // Like the usual decoders, report an invalid character before an odd length.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = Nibble(text[i]);
    if (hi < 0) return InvalidByte(text[i]);
    int lo = Nibble(text[i + 1]);
    if (lo < 0) return InvalidByte(text[i + 1]);
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) {
    // For "abz" the pair "ab" decodes, then 'z' is reported as invalid; "abc" reaches the
    // odd-length error.
    if (Nibble(text.back()) < 0) return InvalidByte(text.back());
    return ErrorfCode(Code::kInvalidArgument, "encoding/hex: odd length hex string");
  }
  return {};
}

}  // namespace base
