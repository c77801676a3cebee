#include "internal/service/heard_addresses.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "pkg/base/ascii.h"

namespace service {

std::optional<std::string> HeardAddresses::heard(std::string_view address) {
  std::string key = base::ToUpperASCII(address);
  std::unique_lock lock(mu_);
  ++heard_;
  for (Entry& e : entries_) {
    if (e.address == key) {
      e.lastHeard = heard_;
      return std::nullopt;
    }
  }
  if (entries_.size() < capacity_) {
    entries_.push_back(Entry{std::move(key), heard_});
    return std::nullopt;
  }
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.lastHeard < b.lastHeard; });
  std::string forgotten = std::exchange(oldest->address, std::move(key));
  oldest->lastHeard = heard_;
  return forgotten;
}

bool HeardAddresses::contains(std::string_view address) const {
  std::string key = base::ToUpperASCII(address);
  std::shared_lock lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.address == key; });
}

}  // namespace service
