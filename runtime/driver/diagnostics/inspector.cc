/*
 * Turns the method, path and minutes values of a request under /devices/ into either a typed
 * request or a refusal with its HTTP status. Checks run from the outside in, and the first failure
 * decides the answer: path shape and action (404), then method (405), then address and minutes
 * (400). The parser keeps no state between calls and starts no capture itself; acting on the
 * result is left to the caller.
 */
#include "runtime/driver/diagnostics/inspector.h"

#include <charconv>

#include <fmt/format.h>

namespace diagnostics {
namespace {

constexpr std::string_view kPrefix = "/devices/";
constexpr size_t kAddressDigits = 12;

// Adds the newline that ends every refusal body, so callers pass their text without one.
InspectRefusal Refuse(int status, std::string text) { return InspectRefusal{status, std::move(text) + "\n"}; }

// Compares plain ASCII ranges, so the result does not depend on the locale.
bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char LowerHex(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The request is filled in step by step but returned only once every check has passed, so a caller
// never sees a half-read one.
std::variant<InspectRequest, InspectRefusal> ParseInspectRequest(std::string_view method, std::string_view path,
                                                                 std::span<const std::string> minutes) {
  if (!path.starts_with(kPrefix)) return Refuse(404, "not found");
  std::string_view rest = path.substr(kPrefix.size());
  // Splits at the first slash only: "/devices/x/capture/more" gives the action "capture/more",
  // which matches neither name and ends as 404.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Refuse(404, "not found: use /devices/{address}/capture or /devices/{address}/frames");
  const std::string_view address = rest.substr(0, slash);
  const std::string_view action = rest.substr(slash + 1);
  InspectRequest req;
  // Set together with the kind, so the method check and the 405 text below cannot disagree.
  std::string_view allowed;
  if (action == "capture") {
    req.kind = InspectRequest::Kind::kCapture;
    allowed = "POST";
  } else if (action == "frames") {
    req.kind = InspectRequest::Kind::kFrames;
    allowed = "GET";
  } else {
    return Refuse(404, "not found: use /devices/{address}/capture or /devices/{address}/frames");
  }
  // HEAD passes wherever GET is allowed, which means for frames but not for capture.
  if (method != allowed && !(allowed == "GET" && method == "HEAD")) {
    // By now the action equals one of the two known names, so printing it repeats no free text
    // from the request. The doubled braces make fmt print {address} literally.
    return Refuse(405, fmt::format("method not allowed: use {} for /devices/{{address}}/{}", allowed, action));
  }
  // Checking the length first means the loop below yields exactly twelve digits; an empty address,
  // as in "/devices//capture", is refused here too.
  if (address.size() != kAddressDigits) return Refuse(400, "bad address: want 12 hex digits");
  for (char c : address) {
    if (!HexDigit(c)) return Refuse(400, "bad address: want 12 hex digits");
    // Folding to lower case gives one device one spelling, whichever case the request used, as
    // FrameInspector expects.
    req.address.push_back(LowerHex(c));
  }
  // For frames, minutes values are ignored, even malformed or repeated ones. A capture without any
  // keeps the default from InspectRequest.
  if (req.kind == InspectRequest::Kind::kCapture && !minutes.empty()) {
    if (minutes.size() > 1) return Refuse(400, "bad minutes: give minutes once");
    const std::string& text = minutes.front();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The end check catches trailing text: "10x" parses as 10 but stops at the x. An overflowing
    // run of digits is consumed to its end with result_out_of_range, so it passes here and gets
    // the range refusal below.
    if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
      return Refuse(400, "bad minutes: want a whole number of minutes");
    }
    // On overflow from_chars leaves n untouched, so the error code is tested as well as the value.
    // A negative number such as "-5" parses and is refused here; 1 and 60 are both accepted.
    if (ec == std::errc::result_out_of_range || n < 1 || n > kMaxCaptureMinutes.count()) {
      return Refuse(400, fmt::format("minutes out of range: want 1 to {}", kMaxCaptureMinutes.count()));
    }
    req.minutes = std::chrono::minutes(n);
  }
  return req;
}

}  // namespace diagnostics
