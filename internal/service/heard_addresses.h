// HeardAddresses: the source addresses of the frames one connection received (upper case), so that the
// server can route a device's commands to the connection that heard it. The recvDeviceLock.
//
// Bounded: a transmission device has one address or a few, but a hostile one can cycle through any number
// with correct checksums. Beyond kMaxHeardAddresses the address heard longest ago is forgotten (routing
// keeps working for the addresses in use) and the caller logs a warning.
//
// Thread-safe: the connection's strand records, command routing reads from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace service {

inline constexpr size_t kMaxHeardAddresses = 64;

class HeardAddresses {
 public:
  explicit HeardAddresses(size_t capacity = kMaxHeardAddresses) : capacity_(capacity) {}

  // Records that a frame from `address` (either case) was heard now. Returns the address forgotten to
  // make room, if any.
  std::optional<std::string> heard(std::string_view address);
  // Whether a frame from `address` (either case) was heard and not forgotten since.
  bool contains(std::string_view address) const;

 private:
  struct Entry {
    std::string address;  // upper case
    uint64_t lastHeard;   // heard_ when it was last heard
  };

  const size_t capacity_;
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;  // at most capacity_; a handful in practice, so a linear scan
  uint64_t heard_ = 0;
};

}  // namespace service
