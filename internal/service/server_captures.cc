// TcpServer::captureDevice and capturedFrames: the frame inspector of the diagnostics server, over the
// server's FrameCaptures.
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/service/client.h"
#include "internal/service/server.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/rfc3339.h"

namespace service {

namespace {

// Whether an open connection of `clients` heard `address`.
template <typename Clients>
bool Heard(const Clients& clients, std::string_view address) {
  // Walks the live map itself, not a copy, so the caller must hold clientLock_ until this returns.
  for (const auto& [id, client] : clients) {
    if (client->containsDevice(address)) return true;
  }
  return false;
}

// Hex digits in lower case (an address that AddressKey read).
std::string LowerHex(std::string_view address) {
  std::string out(address);
  for (char& c : out) {
    // Digits pass through unchanged: "10000000000A" becomes "10000000000a".
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

CaptureReply TcpServer::captureDevice(std::string_view address, std::chrono::minutes minutes) {
  const std::optional<uint64_t> key = AddressKey(address);
  {
    std::shared_lock lock(clientLock_);
    // The key is tested first, so an address that does not parse skips the scan, and *key below
    // always holds a value.
    if (!key || !Heard(clients_, address)) return {CaptureReply::Outcome::kNotHeard, {}};
  }
  // Runs after clientLock_ is released. The capture is keyed by address, not tied to the
  // connection found above, which may close in between.
  const std::optional<base::Time> until = captures_->start(*key, minutes);
  if (!until) return {CaptureReply::Outcome::kTooMany, {}};
  base::json::Writer w;
  w.BeginObject();
  w.Key("address");
  w.String(LowerHex(address));
  w.Key("until");
  w.String(base::FormatRFC3339Millis(*until));
  w.EndObject();
  return {CaptureReply::Outcome::kOk, w.Take()};
}

CaptureReply TcpServer::capturedFrames(std::string_view address) {
  const std::optional<uint64_t> key = AddressKey(address);
  {
    std::shared_lock lock(clientLock_);
    // Tested before the captures are consulted, so a device still being captured answers
    // kNotHeard, not kNoCapture, once no connection in clients_ has heard it.
    if (!key || !Heard(clients_, address)) return {CaptureReply::Outcome::kNotHeard, {}};
  }
  std::optional<std::string> frames = captures_->framesJSON(*key);
  if (!frames) return {CaptureReply::Outcome::kNoCapture, {}};
  return {CaptureReply::Outcome::kOk, std::move(*frames)};
}

}  // namespace service
