#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/service/client_format.h"
#include "internal/service/points.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/decoders_bff.h"
#include "pkg/protocol/decoders_uitd.h"
#include "runtime/driver/contracts.h"
#include "runtime/logger/logger.h"

namespace service {

// One data entry as the mapping sees it, whatever its kind.
struct EntryView {
  const protocol::DataEntry* entry = nullptr;
  int64_t systemType = 0, systemAddress = 0, componentType = 0;
  std::string componentAddress;
};

// How one kind of data entry is mapped. The paths are the same for every kind; what differs is how an
// entry is read, where its tags are filed, and the wording of the log lines operators know them by.
struct EntryKind {
  const char* subject;  // the first words of every line
  // The entry as this kind reads it; nullopt for an entry of another kind.
  std::optional<EntryView> (*view)(const protocol::Entry& entry);
  // The entry's source in log lines: "系统类型=1,系统地址=2", "设备地址=…", …; made only for a line.
  std::string (*where)(const EntryView& v, const std::string& source);
  const model::Tag* (*tag)(const BuiltinDevice& dev, const EntryView& v, std::string_view name);
  // The line for a source address with no registered device.
  void (*noDevice)(const logger::Logger& log, const std::string& where, const std::string& source);
  // The line for a value without a configured tag.
  void (*noTag)(const logger::Logger& log, const BuiltinDevice& dev, const std::string& where, const std::string& source,
                std::string_view name);
  const char* received;        // the values have reached the device
  bool receivedWithContext;    // that line carries the connection's log context
  const char* nothingToSend;   // not one value has a configured tag
  const char* sending;         // the values that go out
  bool failureWithErrorField;  // a failed write is logged with the error as a field of its own
};

namespace {

entity::Any ToAny(const protocol::FieldValue& v) {
  return std::visit([](const auto& x) { return entity::Any(x); }, v);
}

const EntryKind kSystemKind = {
    .subject = "发送建筑消防设施系统数据",
    .view = [](const protocol::Entry& entry) -> std::optional<EntryView> {
      const auto* e = dynamic_cast<const protocol::BFFEntry*>(&entry);
      if (e == nullptr) return std::nullopt;
      return EntryView{.entry = e, .systemType = e->SystemType(), .systemAddress = e->SystemAddress()};
    },
    .where = [](const EntryView& v, const std::string&) {
      return fmt::format("系统类型={},系统地址={}", v.systemType, v.systemAddress);
    },
    .tag = [](const BuiltinDevice& dev, const EntryView& v, std::string_view name) {
      return dev.GetSystemTag(v.systemType, v.systemAddress, name);
    },
    .noDevice =
        [](const logger::Logger& log, const std::string& where, const std::string& source) {
          log.Warnf("发送建筑消防设施系统数据: 设备地址={},{}. 未找到设备", source, where);
        },
    .noTag =
        [](const logger::Logger& log, const BuiltinDevice& dev, const std::string& where, const std::string&,
           std::string_view name) {
          log.Debugf("发送建筑消防设施系统数据: 设备表={},设备={},{}. 未找到数据点 '{}'", dev.TableId, dev.ID, where, name);
        },
    .received = "接收到数据",
    .receivedWithContext = false,
    .nothingToSend = "未配置任何与建筑消防设施系统相关数据点",
    .sending = "最终有效的的建筑消防设施系统数据",
    .failureWithErrorField = false,
};

const EntryKind kComponentKind = {
    .subject = "发送建筑消防设施部件数据",
    .view = [](const protocol::Entry& entry) -> std::optional<EntryView> {
      const auto* e = dynamic_cast<const protocol::BFFComponentEntry*>(&entry);
      if (e == nullptr) return std::nullopt;
      return EntryView{.entry = e,
                       .systemType = e->SystemType(),
                       .systemAddress = e->SystemAddress(),
                       .componentType = e->ComponentType(),
                       .componentAddress = e->ComponentAddress()};
    },
    .where = [](const EntryView& v, const std::string&) {
      return fmt::format("系统类型={},系统地址={},部件类型={},部件地址={}", v.systemType, v.systemAddress,
                         v.componentType, v.componentAddress);
    },
    .tag = [](const BuiltinDevice& dev, const EntryView& v, std::string_view name) {
      return dev.GetComponentTag(v.systemType, v.systemAddress, v.componentType, v.componentAddress, name);
    },
    .noDevice =
        [](const logger::Logger& log, const std::string&, const std::string& source) {
          log.Warnf("发送建筑消防设施部件数据: 未找到地址 '{}' 对应的设备", source);
        },
    .noTag =
        [](const logger::Logger& log, const BuiltinDevice&, const std::string& where, const std::string& source,
           std::string_view name) {
          log.Debugf("发送建筑消防设施部件数据: 设备地址={},{}. 未找到数据点 {}", source, where, name);
        },
    .received = "接收到数据",
    .receivedWithContext = false,
    .nothingToSend = "未配置任何与建筑消防设施部件相关数据点",
    .sending = "最终有效的的建筑消防设施部件数据",
    .failureWithErrorField = false,
};

const EntryKind kUITDKind = {
    .subject = "发送用户信息传输装置数据",
    .view = [](const protocol::Entry& entry) -> std::optional<EntryView> {
      const auto* e = dynamic_cast<const protocol::UITDEntry*>(&entry);
      if (e == nullptr) return std::nullopt;
      return EntryView{.entry = e};
    },
    .where = [](const EntryView&, const std::string& source) { return "设备地址=" + source; },
    .tag = [](const BuiltinDevice& dev, const EntryView&, std::string_view name) { return dev.GetTag(name); },
    .noDevice =
        [](const logger::Logger& log, const std::string&, const std::string& source) {
          log.Warnf("发送数据: 设备地址={}. 未找到设备", source);
        },
    .noTag =
        [](const logger::Logger& log, const BuiltinDevice& dev, const std::string& where, const std::string&,
           std::string_view name) {
          log.Debugf("发送用户信息传输装置数据: 设备表={},设备={},{}. 未配置用户信息传输装置数据点 '{}'", dev.TableId,
                     dev.ID, where, name);
        },
    .received = "接收到用户信息传输装置相关数据",
    .receivedWithContext = true,
    .nothingToSend = "未配置用户信息传输装置相关数据点",
    .sending = "最终发送的用户信息传输装置相关数据",
    .failureWithErrorField = true,
};

// A write under way: it counts for its frame and logs its own failure (or refusal); deleted once its
// outcome is known.
class FrameWrite : public driver::WriteDone {
 public:
  explicit FrameWrite(FrameWrites& writes) : writes_(writes) {}
  virtual ~FrameWrite() = default;

  void Done(const base::Status& status) noexcept final {
    if (!status.ok()) Failed(status);
    FrameWrites& writes = writes_;
    const bool ok = status.ok();
    delete this;
    writes.Ended(ok);
  }
  virtual void Failed(const base::Status& err) const = 0;

 private:
  FrameWrites& writes_;
};

// One point's publish: what its failure line needs.
class PointWrite final : public FrameWrite {
 public:
  PointWrite(const PointMapper& mapper, const EntryKind& kind, const EntryView& view, const std::string& source,
             entity::Point point, FrameWrites& writes)
      : FrameWrite(writes), mapper_(mapper), kind_(kind), view_(view), source_(source), point_(std::move(point)) {}

  const entity::Point& point() const { return point_; }

  // The line of a point the broker did not take, or the mapping refused.
  void Failed(const base::Status& err) const override {
    const PointMapper& m = mapper_;
    (kind_.failureWithErrorField ? m.log.WithContext(logger::NewErrorContext(m.loggerCtx, err)) : m.ctxLog)
        .Warnf("{}: 设备表={},设备={},{}. 发送数据失败, {}, {}", kind_.subject, point_.Table, point_.ID,
               kind_.where(view_, source_), FormatPoint(point_), err);
  }

 private:
  const PointMapper& mapper_;
  const EntryKind& kind_;
  const EntryView view_;
  const std::string source_;
  const entity::Point point_;
};

// One event's write to the manager.
class EventWrite final : public FrameWrite {
 public:
  EventWrite(const PointMapper& mapper, entity::Event event, FrameWrites& writes)
      : FrameWrite(writes), mapper_(mapper), event_(std::move(event)) {}

  const entity::Event& event() const { return event_; }

  void Failed(const base::Status& err) const override {
    mapper_.log.NewDataContext(logger::NewErrorContext(mapper_.loggerCtx, err), event_)
        .Errorf("发送事件: 设备表={},设备={}. 发送事件失败失败, {}, {}", event_.Table, event_.ID, FormatEvent(event_), err);
  }

 private:
  const PointMapper& mapper_;
  const entity::Event event_;
};

}  // namespace

void PointMapper::sendPoints(const base::Context& ctx, const protocol::PDU& pdu, const protocol::EntryList& entries,
                             FrameWrites& writes) const {
  protocol::DataUnitType type = pdu.Data.Identifier;
  if (protocol::IsSystemDataUnitType(type)) {
    sendEntries(ctx, kSystemKind, pdu, entries, writes);
  } else if (protocol::IsComponentDataUnitType(type)) {
    sendEntries(ctx, kComponentKind, pdu, entries, writes);
  } else if (protocol::IsEventDataUnitType(type)) {
    sendEvents(ctx, pdu, entries, writes);
  } else if (protocol::IsUITDDataUnitType(type)) {
    sendEntries(ctx, kUITDKind, pdu, entries, writes);
  } else {
    ctxLog.Warnf("未知的数据单元类型标识符: {}", static_cast<int>(type));
  }
}

void PointMapper::sendEntries(const base::Context& ctx, const EntryKind& kind, const protocol::PDU& pdu,
                              const protocol::EntryList& entries, FrameWrites& writes) const {
  const std::string& src = pdu.Control.SourceAddress;
  const bool debug = log.Enabled(logger::Severity::kDebug);
  for (const auto& entry : entries) {
    std::optional<EntryView> v = kind.view(*entry);
    if (!v) continue;  // the decoders of these types make entries of this kind only
    // The map of the entry's values only for the debug lines; the mapping walks them as they stand.
    const protocol::FieldMap fields = debug ? v->entry->Fields() : protocol::FieldMap();
    if (debug) ctxLog.Debugf("{}: 设备地址={}. {}", kind.subject, src, FormatFieldMap(fields));
    const BuiltinDevice* dev = devices->GetDeviceByAddress(src);
    if (dev == nullptr) {
      kind.noDevice(ctxLog, kind.where(*v, src), src);
      continue;
    }
    if (debug) {
      (kind.receivedWithContext ? ctxLog : log)
          .Debugf("{}: 设备表={},设备={},{}. {}, {}", kind.subject, dev->TableId, dev->ID, kind.where(*v, src), kind.received,
                  FormatFieldMap(fields));
    }
    std::vector<entity::Field> out;
    protocol::FieldVisitorOf collect([&](std::string_view name, const protocol::FieldValue& value) {
      if (const model::Tag* tag = kind.tag(*dev, *v, name)) {
        out.push_back(entity::Field{tag->Tag, ToAny(value)});
      } else if (debug) {
        kind.noTag(ctxLog, *dev, kind.where(*v, src), src, name);
      }
    });
    v->entry->VisitFields(collect);
    if (out.empty()) {
      if (debug) {
        ctxLog.Debugf("{}: 设备表={},设备={},{}. {}, {}", kind.subject, dev->TableId, dev->ID, kind.where(*v, src),
                      kind.nothingToSend, FormatFieldMap(fields));
      }
      continue;
    }
    if (debug) {
      ctxLog.Debugf("{}: 设备表={},设备={},{}. {}, {}", kind.subject, dev->TableId, dev->ID, kind.where(*v, src), kind.sending,
                    FormatFields(out));
    }
    auto* write = new PointWrite(*this, kind, *v, src,
                                 entity::Point{.Table = dev->TableId,
                                               .ID = dev->ID,
                                               .Fields = std::move(out),
                                               .UnixTime = base::UnixMillis(v->entry->Time())},
                                 writes);
    writes.Started();
    // Ok: the write reports its outcome to itself (maybe already). An error: refused before publishing.
    if (base::Status err = app->WritePointsAsync(ctx, write->point(), write); !err.ok()) {
      write->Failed(err);
      write->Done(base::Status::Ok());
    }
  }
}

void PointMapper::sendEvents(const base::Context& ctx, const protocol::PDU& pdu, const protocol::EntryList& entries,
                             FrameWrites& writes) const {
  const std::string& src = pdu.Control.SourceAddress;
  for (const auto& entry : entries) {
    const BuiltinDevice* dev = devices->GetDeviceByAddress(src);
    if (dev == nullptr) {
      ctxLog.Warnf("发送事件: 设备地址={}. 未找到该地址对应的设备", src);
      continue;
    }
    entity::Event event{.Table = dev->TableId, .ID = dev->ID};
    if (const auto* bff = dynamic_cast<const protocol::BFFSystemOperationRecordEventEntry*>(entry.get())) {
      event.EventID = kBFFOperationRecordEventID;
      event.UnixTime = base::UnixMillis(bff->Time);
    } else if (const auto* uitd = dynamic_cast<const protocol::UITDOperationRecordEventEntry*>(entry.get())) {
      event.EventID = kUITDOperationRecordEventID;
      event.UnixTime = base::UnixMillis(uitd->Time);
    } else {
      ctxLog.Warnf("发送事件: 设备表={},设备={}. 未知的事件类型. {}", dev->TableId, dev->ID,
                          FormatEntry(*entry));
      continue;
    }
    event.Data = entity::Any(ToAnyMap(entry->Fields()));
    ctxLog.Infof("发送事件: 设备表={},设备={}. {}", dev->TableId, dev->ID, FormatEntry(*entry));
    auto* write = new EventWrite(*this, std::move(event), writes);
    writes.Started();
    if (base::Status err = app->WriteEventAsync(ctx, write->event(), write); !err.ok()) {
      write->Failed(err);
      write->Done(base::Status::Ok());
    }
  }
}

}  // namespace service
