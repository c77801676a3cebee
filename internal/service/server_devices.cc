// TcpServer::deviceList: the device list of the diagnostics server (GET /devices), read from the figures
// every connection keeps (DeviceFigures).
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/service/client.h"
#include "internal/service/server.h"

namespace service {

DeviceList TcpServer::deviceList() const {
  std::vector<std::shared_ptr<TcpClient>> clients;
  {
    std::shared_lock lock(clientLock_);
    clients.reserve(clients_.size());
    for (const auto& [id, client] : clients_) clients.push_back(client);
  }
  const std::shared_ptr<const BuiltinDevices> devices = setup_.load(std::memory_order_acquire)->devices;
  DeviceList list;
  list.rows.reserve(clients.size());
  for (const auto& client : clients) list.rows.push_back(client->figures().read(client->remoteAddr(), devices.get()));
  clients.clear();
  std::sort(list.rows.begin(), list.rows.end(), [](const DeviceRow& a, const DeviceRow& b) { return a.order < b.order; });
  list.configured = devices ? devices->size() : 0;
  std::unordered_set<std::string_view> connected;  // device ids; unique in a registry
  for (const DeviceRow& r : list.rows) {
    if (!r.device.empty()) connected.insert(r.device);
  }
  list.configuredNotConnected = list.configured - std::min(list.configured, connected.size());
  return list;
}

}  // namespace service
