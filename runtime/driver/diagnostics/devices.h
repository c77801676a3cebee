// What the device link gives the diagnostics server for GET /devices and the page at GET /. The server
// knows nothing of connections or registries: the program wires a source that reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace diagnostics {

// The device list at one moment.
struct DeviceList {
  std::string json = "[]";             // the JSON array of GET /devices
  int64_t configured = 0;              // devices configured by the latest start
  int64_t configuredNotConnected = 0;  // of them, those no open connection heard last
};

// Reads the device list; called on the server's threads, any number at once.
using DeviceListSource = std::function<DeviceList()>;

// The response headers of GET /devices that carry the counts of configured devices.
inline constexpr const char* kConfiguredHeader = "X-Devices-Configured";
inline constexpr const char* kNotConnectedHeader = "X-Devices-Not-Connected";

// The operator's page at GET /: one HTML document with its CSS and script inline and nothing fetched from
// elsewhere (it works on an isolated network). It reads /devices every 2 s, sending
// "Authorization: Bearer <token>" when opened as /?token=<token>.
std::string_view DevicesPage();

}  // namespace diagnostics
