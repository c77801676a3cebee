// Hexadecimal text of byte sequences.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace base {

// Two lower-case digits per byte, high digit first.
std::string HexEncode(std::span<const uint8_t> bytes);
// Two upper-case digits per byte, high digit first.
std::string HexEncodeUpper(std::span<const uint8_t> bytes);
// Appends the lower-case digits of `bytes` to `out`.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);

// Decodes digits of either case. Errors: "encoding/hex: odd length hex string" and
// "encoding/hex: invalid byte: U+0047 'G'" (the first offending character).
Result<std::vector<uint8_t>> HexDecode(std::string_view text);
// The same into a caller's buffer of exactly text.size() / 2 bytes (no allocation); same errors.
Status HexDecodeInto(std::string_view text, std::span<uint8_t> out);

}  // namespace base
