// TcpServer::checkLiveness: the sweep's part for server.offlineAfter. Reads when each configured device
// was heard last from the addresses every open connection holds (a device heard on several connections
// counts its latest; every address a connection heard counts, not only its last), and hands the times to
// DeviceLiveness, whose state remembers them after a connection closes.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "internal/service/client.h"
#include "internal/service/server.h"

namespace service {

void TcpServer::checkLiveness() {
  const std::shared_ptr<const BuiltinDevices> devices = setup_.load(std::memory_order_acquire)->devices;
  if (!devices) return;
  std::vector<std::shared_ptr<TcpClient>> clients;
  {
    std::shared_lock lock(clientLock_);
    clients.reserve(clients_.size());
    for (const auto& [id, client] : clients_) clients.push_back(client);
  }
  HeardTimes heard;
  for (const auto& client : clients) {
    client->eachHeard([&](std::string_view address, base::Time at) {
      const BuiltinDevice* device = devices->GetDeviceByAddress(address);
      if (device == nullptr) return;
      auto [it, added] = heard.try_emplace(device, at);
      if (!added && at > it->second) it->second = at;
    });
  }
  clients.clear();
  if (liveness_->check(base::SystemClock().Now(), *devices, heard)) liveness_->publishLater();
}

}  // namespace service
