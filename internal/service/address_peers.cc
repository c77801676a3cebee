/*
 * Keeps one IP per device address under a mutex, so that of several connections racing over a
 * move, one reports it.
 */
#include "internal/service/address_peers.h"

namespace service {

std::optional<std::string> AddressPeers::heard(std::string_view address, std::string_view ip) {
  std::lock_guard lock(mu_);
  // Leaves an existing entry untouched, so the earlier IP can still be compared.
  auto [it, added] = peers_.try_emplace(std::string(address), ip);
  if (added || it->second == ip) return std::nullopt;
  std::string before = std::move(it->second);
  it->second = std::string(ip);
  return before;
}

std::string_view PeerIP(std::string_view remote) {
  const size_t colon = remote.rfind(':');
  return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

}  // namespace service
