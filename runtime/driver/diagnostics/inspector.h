// The frame inspector of the diagnostics server: POST /devices/{address}/capture?minutes=N starts (or
// extends) a capture of one device's traffic, GET /devices/{address}/frames returns what it captured. Like
// the device list, the server knows nothing of connections: the program wires a FrameInspector that asks
// the device link.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace diagnostics {

// A capture lasts this long unless the request names its minutes, and never longer than the most.
inline constexpr std::chrono::minutes kDefaultCaptureMinutes{10};
inline constexpr std::chrono::minutes kMaxCaptureMinutes{60};

// What the device link answers about one device.
enum class InspectOutcome {
  kOk,          // json holds the answer
  kNotHeard,    // no open connection has heard the address
  kNoCapture,   // heard, but not being captured
  kTooMany,     // a capture would be one more than the device link keeps at once
};

struct InspectAnswer {
  InspectOutcome outcome = InspectOutcome::kOk;
  std::string json;  // kOk: the response body
};

// Called on the server's threads, any number at once. `address` is twelve lower-case hex digits.
struct FrameInspector {
  // Starts or extends the capture of `address` for `minutes`: {"address":…,"until":…}.
  std::function<InspectAnswer(const std::string& address, std::chrono::minutes minutes)> capture;
  // The frames captured of `address`, oldest first, as a JSON array.
  std::function<InspectAnswer(const std::string& address)> frames;
};

// A request of the inspector, understood.
struct InspectRequest {
  enum class Kind { kCapture, kFrames };
  Kind kind = Kind::kFrames;
  std::string address;  // twelve lower-case hex digits
  std::chrono::minutes minutes = kDefaultCaptureMinutes;  // kCapture only
};

// A request refused: the HTTP status and a one-line text (ending in a newline) for the body.
struct InspectRefusal {
  int status = 400;
  std::string text;
};

// Reads a request under /devices/: `method`, the decoded `path` and the values of its query parameter
// minutes (one at most; other parameters are not looked at). Paths: /devices/{address}/capture (POST,
// minutes 1..60, 10 when not given) and /devices/{address}/frames (GET or HEAD); the address is twelve hex
// digits of either case. Refusals: 404 for any other path, 405 for another method, 400 for a malformed
// address or minutes, or minutes out of range. Pure; the texts never repeat what the request carried.
std::variant<InspectRequest, InspectRefusal> ParseInspectRequest(std::string_view method, std::string_view path,
                                                                 std::span<const std::string> minutes);

}  // namespace diagnostics
