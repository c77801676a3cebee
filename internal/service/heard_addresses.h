// HeardAddresses: the source addresses of the frames one connection received (upper case), so that the
// server can route a device's commands to the connection that heard it. The recvDeviceLock.
//
// Bounded: a transmission device has one address or a few, but a hostile one can cycle through any number
// with correct checksums. Beyond kMaxHeardAddresses the address heard longest ago is forgotten (routing
// keeps working for the addresses in use) and the caller logs a warning.
//
// Each address keeps when it was last heard, for the server's liveness check. Only a change of address
// writes it (under the lock a change takes anyway): the time of the frames of the address heard last is the
// connection's own per-frame figure, which the reader passes in (see each), so a frame pays nothing here.
//
// Thread-safe: the connection's strand records, command routing and the liveness check read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"

namespace service {

inline constexpr size_t kMaxHeardAddresses = 64;

class HeardAddresses {
 public:
  explicit HeardAddresses(size_t capacity = kMaxHeardAddresses) : capacity_(capacity) {}

  // Records that a frame from `address` (either case) was heard now, at `at`, and that the frame heard
  // before it, from the address recorded last, arrived at `before` (none: no frame before). Called when the
  // address changes from the one recorded last (or for the first). Returns the address forgotten to make
  // room, if any.
  std::optional<std::string> heard(std::string_view address, base::Time at = {},
                                   std::optional<base::Time> before = std::nullopt);
  // Whether a frame from `address` (either case) was heard and not forgotten since.
  bool contains(std::string_view address) const;
  // Calls visit(address, last heard) for every address held (upper case). `latest()` is called under the
  // lock and gives the arrival of the last frame of the connection, which came from the address recorded
  // last: while the lock is held the address cannot change, so that time is never given to another one.
  template <typename Latest, typename Visit>
  void each(Latest latest, Visit visit) const {
    std::shared_lock lock(mu_);
    const std::optional<base::Time> last = latest();
    for (size_t i = 0; i < entries_.size(); ++i) {
      base::Time t = entries_[i].heardAt;
      if (i == current_ && last && *last > t) t = *last;
      visit(std::string_view(entries_[i].address), t);
    }
  }

 private:
  struct Entry {
    std::string address;  // upper case
    uint64_t lastHeard;   // heard_ when it was last heard
    base::Time heardAt;   // the arrival of its last frame, as of the latest change of address
  };

  const size_t capacity_;
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;  // at most capacity_; a handful in practice, so a linear scan
  uint64_t heard_ = 0;
  size_t current_ = SIZE_MAX;  // the entry recorded last; SIZE_MAX before the first
};

}  // namespace service
