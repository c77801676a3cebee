// gbtctl check-config: what the driver makes of a driver-instance configuration. Shows the centre
// address, the protocol version, and per model and device the canonical address, every tag's key and
// every rejection, with the registry's own messages. Answers "why does my tag never get a value?".
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/model/model.h"
#include "internal/service/types.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "runtime/logger/logger.h"
#include "tools/gbtctl/subcommand.h"

namespace gbtctl {
namespace {

constexpr const char* kUsage =
    "check-config [--json] FILE  show the devices, tag keys and rejections a driver-instance configuration gives";

struct RejectionReport {
  std::string Level;               // "WARN" or "ERROR"
  std::optional<std::string> Tag;  // the rejected tag; none when the whole device is refused
  std::string Message;
};

// Either Key or Error is set, not both. printText relies on this: it dereferences Error without a
// check whenever Key is absent. ReplacedBy can only accompany a Key.
struct TagReport {
  std::string Id;
  std::optional<std::string> Key;         // the tag key, when it has one
  std::optional<std::string> Error;       // why it has none
  std::optional<std::string> ReplacedBy;  // a later tag of the device filed under the same key
};

struct DeviceReport {
  std::string Id;
  std::optional<std::string> Address;  // canonical, when valid
  bool Registered = false;
  std::vector<TagReport> Tags;
  std::vector<RejectionReport> Rejections;  // everything the registry logged for this device
};

struct ModelReport {
  std::string Id;
  std::string Project;
  std::vector<DeviceReport> Devices;
};

// CenterAddress and CenterAddressError exclude each other, and printText dereferences the error
// when the address is absent.
struct Report {
  std::optional<std::string> CenterAddress;
  std::optional<std::string> CenterAddressError;
  int64_t MajorVersion = 0;
  int64_t SubVersion = 0;
  std::vector<ModelReport> Models;
  // Starts true and is cleared by an invalid centre address or by a rejection of a device or tag.
  // It decides both the last line of the text report and the exit status.
  bool Ok = true;
};

// The pointer parameter is never read; its type merely selects the overload. JSON members come out
// in the order listed here, and the JsonReport test compares the whole line, so reordering fields
// changes the visible output.
constexpr auto JsonFields(const RejectionReport*) {
  using base::json::Field;
  return base::json::Record("RejectionReport", Field("level", &RejectionReport::Level),
                            Field("tag", &RejectionReport::Tag), Field("message", &RejectionReport::Message));
}
constexpr auto JsonFields(const TagReport*) {
  using base::json::Field;
  return base::json::Record("TagReport", Field("id", &TagReport::Id), Field("key", &TagReport::Key),
                            Field("error", &TagReport::Error), Field("replacedBy", &TagReport::ReplacedBy));
}
constexpr auto JsonFields(const DeviceReport*) {
  using base::json::Field;
  return base::json::Record("DeviceReport", Field("id", &DeviceReport::Id), Field("address", &DeviceReport::Address),
                            Field("registered", &DeviceReport::Registered), Field("tags", &DeviceReport::Tags),
                            Field("rejections", &DeviceReport::Rejections));
}
constexpr auto JsonFields(const ModelReport*) {
  using base::json::Field;
  return base::json::Record("ModelReport", Field("id", &ModelReport::Id), Field("project", &ModelReport::Project),
                            Field("devices", &ModelReport::Devices));
}
constexpr auto JsonFields(const Report*) {
  using base::json::Field;
  return base::json::Record("Report", Field("centerAddress", &Report::CenterAddress),
                            Field("centerAddressError", &Report::CenterAddressError),
                            Field("majorVersion", &Report::MajorVersion), Field("subVersion", &Report::SubVersion),
                            Field("models", &Report::Models), Field("ok", &Report::Ok));
}

// Keeps the registry's log lines off the terminal: they are part of the report instead.
class DiscardSink final : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

// Adds the device to the shared registry and collects what the registry refuses, then walks the
// tags beside those rejections to give each tag a key or a reason. The registry keeps state
// between calls, so the order of calls affects which of two devices with the same address is
// accepted.
DeviceReport checkDevice(service::BuiltinDevices& devices, const model::Device& d) {
  DeviceReport r{.Id = d.Id};
  service::Rejections rejections;
  devices.AddDevice(base::Context(), d, &rejections);
  // Only refusals of the whole device come without a tag id.
  r.Registered = std::none_of(rejections.begin(), rejections.end(),
                              [](const service::Rejection& x) { return !x.TagId; });
  // The address is worked out separately from registration, so a device refused because its
  // address is taken still shows that address.
  if (auto [address, ok] = d.Config.Settings.GetDeviceAddress(d.Id); ok) r.Address = address;
  for (const service::Rejection& x : rejections) {
    r.Rejections.push_back({std::string(logger::SeverityName(x.Level)), x.TagId, x.Message});
  }

  // Tag rejections in the order the registry reported them; a device refused for its address has none.
  size_t next = 0;
  // Maps a key to the position in r.Tags of the latest tag that produced it. Positions are stored
  // rather than pointers because push_back may move the elements.
  std::map<std::string, size_t> lastWithKey;
  for (const model::Tag& t : d.Config.Tags) {
    TagReport tr{.Id = t.Tag.ID};
    auto [key, ok] = t.TagId();
    if (ok) {
      // Marks the earlier tag, not the current one. With 'fire' at position 0 and 'fire2' later
      // giving the same key 1/0/fire, Tags[0].ReplacedBy becomes 'fire2'. Where three tags share a
      // key, the first names the second and the second names the third.
      if (auto it = lastWithKey.find(key); it != lastWithKey.end()) r.Tags[it->second].ReplacedBy = t.Tag.ID;
      // The current size is the position this tag takes when it is pushed at the end of the loop
      // body.
      lastWithKey[key] = r.Tags.size();
      tr.Key = key;
    } else {
      while (next < rejections.size() && !rejections[next].TagId) ++next;
      // next only moves forward, so matching depends on rejections following the order of the
      // tags. On a mismatch it stays put, leaving that rejection available to a later tag.
      if (next < rejections.size() && rejections[next].TagId == t.Tag.ID) {
        tr.Error = rejections[next++].Message;
      } else {
        // Without a matching rejection, the first part of the TagId result serves as the reason,
        // because it is not a key when ok is false. This keeps Error filled for tags of a device
        // refused as a whole.
        tr.Error = key;
      }
    }
    r.Tags.push_back(std::move(tr));
  }
  return r;
}

// Builds the whole report without printing. Problems clear Ok but do not stop the walk, so one run
// shows them together.
Report check(const model::DriverInstance& inst) {
  Report r;
  if (auto addr = inst.Config.Settings.GetAddress()) {
    r.CenterAddress = base::HexEncodeUpper(*addr);
  } else {
    r.CenterAddressError = addr.error().message();
    r.Ok = false;
  }
  // The version command frames carry: an absent major version means 1; both are cut to 8 bits.
  r.MajorVersion = static_cast<uint8_t>(inst.Config.Settings.MajorVersion == 0 ? 1 : inst.Config.Settings.MajorVersion);
  // A configured major version of 257 (0x101) keeps its low byte and is reported as 1. The sub
  // version has no default: an absent one stays 0.
  r.SubVersion = static_cast<uint8_t>(inst.Config.Settings.SubVersion);

  // One registry serves the whole instance, so a device is checked against those added before it,
  // including devices of earlier models.
  std::shared_ptr<service::BuiltinDevices> devices = service::NewBuiltinDevices();
  for (const model::Model& m : inst.Models) {
    ModelReport mr{.Id = m.Id, .Project = m.ProjectId};
    // The merged view is walked, so tags set on the model appear under its devices after their
    // own, as 'main-power' does in the test.
    for (const model::Device& d : model::mergeConfig(m).Devices) {
      mr.Devices.push_back(checkDevice(*devices, d));
      // A warning counts as much as an error here. A replaced tag does not clear Ok by itself.
      if (!mr.Devices.back().Rejections.empty()) r.Ok = false;
    }
    r.Models.push_back(std::move(mr));
  }
  return r;
}

void printText(const Report& r) {
  if (r.CenterAddress) {
    std::printf("监控中心地址: %s\n", r.CenterAddress->c_str());
  } else {
    std::printf("监控中心地址: 错误: %s\n", r.CenterAddressError->c_str());
  }
  std::printf("协议版本: 主版本号 %lld, 用户版本号 %lld\n", static_cast<long long>(r.MajorVersion),
              static_cast<long long>(r.SubVersion));
  // An instance without models is worth a notice but is not a failure; Ok is left as it was.
  if (r.Models.empty()) std::printf("该驱动实例未绑定到任何工作表\n");
  for (const ModelReport& m : r.Models) {
    std::printf("设备表 '%s' (项目 '%s'): %zu 个设备\n", m.Id.c_str(), m.Project.c_str(), m.Devices.size());
    for (const DeviceReport& d : m.Devices) {
      std::printf("  设备 '%s': 地址 %s, %s\n", d.Id.c_str(), d.Address ? d.Address->c_str() : "无效",
                  d.Registered ? "已注册" : "未注册");
      for (const TagReport& t : d.Tags) {
        if (t.Key) {
          // The joined string is a temporary that lives until the printf call has finished, so its
          // c_str() may be passed directly but must not be stored.
          std::printf("    数据点 '%s': %s%s\n", t.Id.c_str(), t.Key->c_str(),
                      t.ReplacedBy ? (", 被数据点 '" + *t.ReplacedBy + "' 覆盖").c_str() : "");
        } else {
          std::printf("    数据点 '%s': 错误: %s\n", t.Id.c_str(), t.Error->c_str());
        }
      }
      for (const RejectionReport& x : d.Rejections) {
        if (x.Tag) continue;  // shown with its tag
        std::printf("    %s: %s\n", x.Level == "WARN" ? "警告" : "错误", x.Message.c_str());
      }
    }
  }
  std::printf("%s\n", r.Ok ? "结果: 通过" : "结果: 有错误");
}

// Returns 0 when the configuration passes, 1 when it cannot be read, cannot be parsed or has
// errors, and 2 for wrong arguments.
int RunCheckConfig(const std::vector<std::string>& args) {
  bool json = false;
  std::optional<std::string> path;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (!path && !(a.starts_with("--") && a.size() > 2)) {
      // A lone "--" or a name with a single dash is accepted as the path; longer "--" arguments
      // and a second path are refused.
      path = a;
    } else {
      std::fprintf(stderr, "gbtctl check-config: unexpected argument '%s'\nusage: gbtctl %s\n", a.c_str(), kUsage);
      return 2;
    }
  }
  if (!path) {
    std::fprintf(stderr, "gbtctl check-config: a configuration file is required\nusage: gbtctl %s\n", kUsage);
    return 2;
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "gbtctl check-config: cannot read '%s'\n", path->c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();

  model::DriverInstance inst;
  if (base::Status st = base::json::Unmarshal(text.str(), inst); !st.ok()) {
    std::fprintf(stderr, "解析驱动配置失败, %s\n", st.message().c_str());
    return 1;
  }
  // The sink must be in place before check creates the registry and adds devices, or log lines
  // could mix with the report.
  logger::SetDefault(logger::NewLogger(std::make_shared<DiscardSink>(), false, 0));
  Report r = check(inst);
  if (json) {
    auto out = base::json::Marshal(r);
    std::printf("%s\n", out ? out->c_str() : out.error().message().c_str());
  } else {
    printText(r);
  }
  return r.Ok ? 0 : 1;
}

}  // namespace

GBTCTL_SUBCOMMAND("check-config", kUsage, RunCheckConfig);

}  // namespace gbtctl
