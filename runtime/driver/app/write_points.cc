// WritePoints: a point's values processed tag by tag and published as one message.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/hex.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/timefmt.h"
#include "runtime/driver/app/app.h"
#include "runtime/driver/app/wait_done.h"
#include "runtime/driver/config.h"
#include "runtime/driver/convert/by_type.h"
#include "runtime/driver/convert/range.h"
#include "runtime/driver/convert/value.h"
#include "runtime/logger/logger.h"

namespace driver {
namespace {

constexpr std::string_view kInvalidSuffix = "__invalid";
constexpr std::string_view kInvalidTypeSuffix = "__invalid__type";

// The published values of one point: a later value under the same key replaces the earlier one;
// written in sorted key order.
class FieldValues {
 public:
  void Set(std::string key, entity::Any value) {
    for (auto& [k, v] : items_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    items_.emplace_back(std::move(key), std::move(value));
  }
  bool empty() const { return items_.empty(); }
  void Write(base::json::Writer& w) {
    std::sort(items_.begin(), items_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [k, v] : items_) {
      w.Key(k);
      entity::WriteJson(w, v);
    }
    w.EndObject();
  }

 private:
  std::vector<std::pair<std::string, entity::Any>> items_;
};

// "%f" of a value that is not a number or infinite, as operators read it elsewhere in the logs.
std::string InvalidFloatText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The numeric kinds as an exact decimal; nullopt for the other kinds. `invalid` is set for a float or
// double that is not a number or infinite.
std::optional<numberx::Decimal> NumberOf(const entity::Any& v, std::optional<double>& invalid) {
  return std::visit(
      [&](const auto& x) -> std::optional<numberx::Decimal> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<T>) {
          return numberx::Decimal::FromInt64(static_cast<int64_t>(x));
        } else if constexpr (std::is_floating_point_v<T>) {
          if (!std::isfinite(x)) {
            invalid = static_cast<double>(x);
            return std::nullopt;
          }
          base::Result<numberx::Decimal> d = std::is_same_v<T, float> ? numberx::Decimal::FromFloat(x)
                                                                      : numberx::Decimal::FromDouble(x);
          if (!d) {
            invalid = static_cast<double>(x);
            return std::nullopt;
          }
          return std::move(d).value();
        } else {
          return std::nullopt;
        }
      },
      v.variant());
}

}  // namespace

base::Result<std::string> RuntimeApp::tableOf(const std::string& table, const std::string& device) const {
  if (!table.empty()) return table;
  std::shared_ptr<const DeviceTables> tables = options_.tables();
  auto it = tables->table.find(device);
  if (it == tables->table.end()) return base::Errorf("传入表id为空且未在配置中找到");
  if (auto all = tables->tables.find(device); all != tables->tables.end() && all->second.size() > 1) {
    return base::Errorf("传入表id为空且在配置中找到多个表id");
  }
  return it->second;
}

base::Status RuntimeApp::WritePoints(const base::Context& ctx, const entity::Point& point) {
  WaitDone done;
  if (base::Status st = WritePointsAsync(ctx, point, &done); !st.ok()) return st;
  return done.Wait();
}

base::Status RuntimeApp::WritePointsAsync(const base::Context& ctx, const entity::Point& point, WriteDone* done) {
  base::Result<std::string> found = tableOf(point.Table, point.ID);
  if (!found) return found.error();
  const std::string& table = *found;
  if (point.ID.empty()) return base::Errorf("设备id为空");
  if (point.Fields.empty()) return base::Errorf("采集数据有空值");
  return writePoints(ctx, table, point, done);
}

base::Status RuntimeApp::writePoints(const base::Context& ctx, const std::string& table, const entity::Point& point,
                                     WriteDone* done) {
  // The log fields (table, group) are attached only when a line is written: most points write none.
  // A value kept for range checks stays kept even if its publish fails: it is what the device measured,
  // and the device's resend of the frame (at least once) carries the same value.
  std::optional<logger::Logger> log;
  auto logger = [&]() -> const logger::Logger& {
    if (!log) {
      base::Context lc = logger::NewTableContext(ctx, table);
      if (std::string group = Cfg.GroupID.Load(); !group.empty()) lc = logger::NewGroupContext(lc, group);
      log = log_.WithContext(lc);
    }
    return *log;
  };
  const std::string& device = point.ID;

  FieldValues fields;
  std::string key;
  for (const entity::Field& field : point.Fields) {
    const std::string& id = field.Tag.ID;
    if (field.Value.is_nil()) {
      logger().Warnf("存数据点: 设备表={},设备={}. 设备数据点值为空", table, device);
      continue;
    }
    if (IsBlank(id)) {
      logger().Errorf("存数据点: 设备表={},设备={}. 设备数据点标识为空", table, device);
      continue;
    }
    std::optional<double> invalid;
    std::optional<numberx::Decimal> raw = NumberOf(field.Value, invalid);
    if (invalid) {
      logger().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", table, device, id,
                      InvalidFloatText(*invalid));
      continue;
    }
    if (!raw) {
      if (const base::Bytes* b = field.Value.get<base::Bytes>()) {
        std::string hex = "hex__";
        base::AppendHex(hex, b->span());
        fields.Set(id, std::move(hex));
        continue;
      }
      base::Result<entity::Any> plain = convert::GetValueByType("", field.Value);
      if (!plain) {
        logger().WithContext(logger::NewErrorContext(base::Context(), plain.error()))
            .Errorf("存数据点: 设备表={},设备={},数据点={}. 设备数据点转类型失败", table, device, id);
        continue;
      }
      fields.Set(id, std::move(plain).value());
      continue;
    }

    numberx::Decimal value = convert::Value(field.Tag, *raw);
    // Without range settings the previous value plays no part and nothing is saved.
    std::optional<numberx::Decimal> pre;
    if (field.Tag.Range) {
      key.clear();
      fmt::format_to(std::back_inserter(key), "{}__{}__{}", table, device, id);
      if (std::optional<double> cached = cacheValue_.Load(key)) {
        if (base::Result<numberx::Decimal> d = numberx::Decimal::FromDouble(*cached)) pre = std::move(d).value();
      }
    }
    convert::RangeResult r = convert::Range(field.Tag.Range, pre, value);
    if (r.newValue) {
      fields.Set(id, *r.newValue);
      if (r.isSave && field.Tag.Range) cacheValue_.Store(key, *r.newValue);
    }
    if (r.rawValue) fields.Set(id + std::string(kInvalidSuffix), *r.rawValue);
    if (!r.invalidType.empty()) fields.Set(id + std::string(kInvalidTypeSuffix), r.invalidType);
  }
  if (fields.empty()) return base::Errorf("数据点为空值");

  const int64_t time = point.UnixTime != 0 ? point.UnixTime : base::UnixMillis(options_.clock->Now());
  thread_local base::json::Writer w;
  w.Clear();
  w.BeginObject();
  w.Key("id");
  w.String(point.ID);
  w.Key("cid");
  w.String(point.CID);
  w.Key("source");
  w.String("device");
  w.Key("fields");
  fields.Write(w);
  w.Key("time");
  w.Int(time);
  w.Key("fieldTypes");
  if (point.FieldTypes.empty()) {
    w.Null();
  } else {
    base::json::WriteJson(w, point.FieldTypes);
  }
  w.EndObject();
  if (!w.ok()) return w.status();

  if (log_.Enabled(logger::Severity::kDebug)) {
    logger().Debugf("存数据点: 设备表={},设备={},数据={}. 保存数据成功", table, device, w.str());
  }
  // Per thread and reused: assigning keeps each part's storage, so a point's topic costs no allocation.
  thread_local std::string parts[4] = {"data"};
  parts[1] = Cfg.Project;
  parts[2] = table;
  parts[3] = device;
  publishAsync(ctx, parts, w.str(), done);
  return base::Status::Ok();
}

namespace {

// Counts a publish's outcome and passes it on; one per publish, deleted when done.
class CountedPublish final : public mq::Completion {
 public:
  CountedPublish(Metrics& metrics, WriteDone* done) : metrics_(metrics), done_(done) {}
  void Done(mq::PublishResult r) noexcept override {
    if (r.buffered) {
      metrics_.PointBuffered();
    } else {
      metrics_.PointPublished(r.status.ok());
    }
    WriteDone* done = done_;
    delete this;
    if (done != nullptr) done->Done(r.status);
  }

 private:
  Metrics& metrics_;
  WriteDone* const done_;
};

}  // namespace

void RuntimeApp::publishAsync(const base::Context& ctx, std::span<const std::string> parts, std::string_view payload,
                              WriteDone* done) {
  // Every transport bounds its publishes by mq.timeout itself: no deadline travels with the call.
  const bool* urgent = ctx.Value(kUrgentWriteKey);
  mq_.mq->PublishAsync(urgent != nullptr && *urgent ? mq::WithUrgent(ctx) : ctx, parts, payload,
                       new CountedPublish(counters_, done));
}

base::Status RuntimeApp::publish(const base::Context& ctx, std::span<const std::string> parts,
                                 std::string_view payload) {
  WaitDone done;
  publishAsync(ctx, parts, payload, &done);
  return done.Wait();
}

}  // namespace driver
