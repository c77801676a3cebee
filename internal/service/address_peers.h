// AddressPeers: the peer IP each configured device address was heard from last, process-wide. Any peer
// that sends a frame with a configured address is taken as that device (commands follow it), so a second
// host claiming an address that another host had must be visible to operators: the caller logs one warning
// and counts it each time an address moves to another IP. A device that reconnects from its own IP (a new
// port) moves nothing.
//
// Bounded by the caller: only addresses of the registry are recorded. Thread-safe; called only when a
// connection hears an address other than the one it heard last, never per frame.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace service {

class AddressPeers {
 public:
  // Records that `address` was heard from `ip`. Returns the IP that had it before when that was another
  // one; nullopt the first time an address is heard and whenever it comes from the same IP.
  std::optional<std::string> heard(std::string_view address, std::string_view ip);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> peers_;  // address -> IP heard last
};

// The IP of a "host:port" peer text ("[::1]:5" for IPv6 gives "[::1]"): everything before the last ':'.
std::string_view PeerIP(std::string_view remote);

}  // namespace service
