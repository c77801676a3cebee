// The address texts of the configuration: centre, device and component addresses.
#include <optional>

#include <fmt/format.h>

#include "internal/model/model.h"
#include "internal/model/text.h"
#include "pkg/base/ascii.h"
#include "pkg/base/hex.h"

namespace model {
namespace {

// A decimal number 0..255 as a configuration writes it: optional sign, then digits only.
std::optional<uint8_t> parseByte(std::string_view s) {
  // Only one sign is stripped, so "+-5" still fails at the digit loop. "-0" passes and gives 0,
  // while "-1" and a bare "-" are refused.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    bool negative = s[0] == '-';
    s.remove_prefix(1);
    if (negative) {
      // Only zero may carry a minus sign and stay in range.
      if (s.empty() || s.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    }
  }
  if (s.empty()) return std::nullopt;
  // The range is tested after each digit, so v is at most 255 * 10 + 9 = 2559 when it is refused,
  // and a long run of digits cannot overflow it. Leading zeros are accepted: "007" gives 7.
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

// `n` comma-separated numbers 0..255; with `trimParts` white space around each number is ignored.
std::optional<std::vector<uint8_t>> parseList(std::string_view text, size_t n, bool trimParts) {
  std::vector<uint8_t> out;
  out.reserve(n);
  size_t start = 0;
  // The last part runs to the end of the text. A trailing comma therefore leaves an empty last
  // part, which parseByte refuses, so "1,2," fails even for n = 3.
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::optional<uint8_t> b = parseByte(trimParts ? TrimSpace(part) : part);
    // The count is tested before the push, so a surplus number ends the parse at once and out
    // stays within the reserved n. Too few numbers are caught after the loop.
    if (!b || out.size() == n) return std::nullopt;
    out.push_back(*b);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.size() != n) return std::nullopt;
  return out;
}

// Canonical upper-case hex of an address given as `n` bytes in hex or as a list; nullopt when invalid.
std::optional<std::string> canonicalAddress(std::string_view text, size_t n) {
  if (text.find(',') == std::string_view::npos) {
    // The decoded bytes are dropped: decoding only proves that the characters are hex digits, and
    // the result is the text itself in upper case.
    if (text.size() != n * 2 || !base::HexDecode(text)) return std::nullopt;
    return base::ToUpperASCII(text);
  }
  // Parts are not trimmed here, so "16, 0,0,0,0,10" fails on the blank before the 0. The list
  // "16,0,0,0,0,10" becomes "10000000000A", the same text its hex form gives.
  std::optional<std::vector<uint8_t>> bytes = parseList(text, n, false);
  if (!bytes) return std::nullopt;
  return base::HexEncodeUpper(*bytes);
}

}  // namespace

base::Result<std::array<uint8_t, 6>> Settings::GetAddress() const {
  std::string_view t = TrimSpace(Address);
  if (t.empty()) return base::ErrorfCode(base::Code::kInvalidArgument, "监控中心地址为空");
  std::array<uint8_t, 6> out{};
  if (t.find(',') == std::string_view::npos) {
    // The length is tested before decoding, so a wrong length gets its own message and the decoder
    // sees exactly the twelve digits that fill six bytes.
    if (t.size() != 12) {
      return base::ErrorfCode(base::Code::kInvalidArgument, "无效的监控中心地址 '{}', 必须为 6 个 hex 字节", t);
    }
    if (!base::HexDecodeInto(t, out).ok()) {
      return base::ErrorfCode(base::Code::kInvalidArgument, "无效的监控中心地址 '{}', 必须为 hex 格式, 长度 12", t);
    }
    return out;
  }
  std::optional<std::vector<uint8_t>> bytes = parseList(t, 6, true);
  if (!bytes) {
    return base::ErrorfCode(base::Code::kInvalidArgument,
                            "无效的监控中心地址 '{}', 必须为 6 个数字(0-255)组成并且以逗号分隔", t);
  }
  // parseList succeeds only with exactly six numbers, so the copy fills out completely and cannot
  // run past it.
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

TextResult DeviceSettings::GetDeviceAddress(std::string_view deviceId) const {
  std::string_view t = TrimSpace(DeviceAddress);
  if (std::optional<std::string> addr = canonicalAddress(t, 6)) return {*std::move(addr), true};
  // canonicalAddress gives no reason for a failure, so the comma test is repeated to pick the
  // message for the form that was entered. An empty text has no comma and gets the hex message.
  if (t.find(',') == std::string_view::npos) {
    return {fmt::format("设备 '{}' 的地址 '{}' 格式不正确, 必须为 hex 格式, 长度 12", deviceId, t), false};
  }
  return {fmt::format("设备 '{}' 的地址 '{}' 格式不正确, 必须为 6 个数字(0-255)组成并且以逗号分隔", deviceId, t), false};
}

TextResult Tag::GetComponentAddress() const {
  std::string_view t = TrimSpace(ComponentAddress);
  // This must come before canonicalAddress, or an empty text would be reported as malformed hex.
  if (t.empty()) return {"部件地址为空", false};
  if (std::optional<std::string> addr = canonicalAddress(t, 4)) return {*std::move(addr), true};
  if (t.find(',') == std::string_view::npos) {
    return {fmt::format("无效的部件地址 '{}', 必须为 hex 格式, 长度 8", t), false};
  }
  return {fmt::format("无效的部件地址 '{}', 必须为 4 个数字(0-255)组成并且以逗号分隔", t), false};
}

}  // namespace model
