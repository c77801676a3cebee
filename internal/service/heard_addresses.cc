/*
 * Remembers up to capacity_ addresses and forgets the one not heard for longest when a new one
 * needs its place. heard() numbers its calls with heard_, and these numbers rank the entries.
 * contains() just looks, under a shared lock.
 */
#include "internal/service/heard_addresses.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "pkg/base/ascii.h"

namespace service {

std::optional<std::string> HeardAddresses::heard(std::string_view address, base::Time at,
                                                 std::optional<base::Time> before) {
  // Both methods fold to upper case, so either spelling finds the same entry.
  std::string key = base::ToUpperASCII(address);
  std::unique_lock lock(mu_);
  ++heard_;
  // current_ still points at the previous call's entry here; `before` can move that entry's time
  // forward, not back.
  if (current_ < entries_.size() && before && *before > entries_[current_].heardAt) {
    entries_[current_].heardAt = *before;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.address == key) {
      e.lastHeard = heard_;
      e.heardAt = at;
      current_ = i;
      return std::nullopt;
    }
  }
  if (entries_.size() < capacity_) {
    entries_.push_back(Entry{std::move(key), heard_, at});
    current_ = entries_.size() - 1;
    return std::nullopt;
  }
  // Ranked by call number, not heardAt, so equal times cannot tie.
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.lastHeard < b.lastHeard; });
  std::string forgotten = std::exchange(oldest->address, std::move(key));
  oldest->lastHeard = heard_;
  oldest->heardAt = at;
  current_ = static_cast<size_t>(oldest - entries_.begin());
  return forgotten;
}

bool HeardAddresses::contains(std::string_view address) const {
  std::string key = base::ToUpperASCII(address);
  std::shared_lock lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.address == key; });
}

}  // namespace service
