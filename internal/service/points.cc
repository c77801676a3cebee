#include <chrono>

#include "internal/service/client_format.h"
#include "internal/service/points.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/decoders_bff.h"
#include "pkg/protocol/decoders_uitd.h"
#include "runtime/driver/contracts.h"
#include "runtime/logger/logger.h"

namespace service {

namespace {


entity::Any ToAny(const protocol::FieldValue& v) {
  return std::visit([](const auto& x) { return entity::Any(x); }, v);
}

}  // namespace

void PointMapper::sendPoints(const protocol::PDU& pdu, const protocol::EntryList& entries) const {
  protocol::DataUnitType type = pdu.Data.Identifier;
  if (protocol::IsSystemDataUnitType(type)) {
    sendSystemEntries(pdu, entries);
  } else if (protocol::IsComponentDataUnitType(type)) {
    sendComponentEntries(pdu, entries);
  } else if (protocol::IsEventDataUnitType(type)) {
    sendEvents(pdu, entries);
  } else if (protocol::IsUITDDataUnitType(type)) {
    sendUITDEntries(pdu, entries);
  } else {
    ctxLog.Warnf("未知的数据单元类型标识符: {}", static_cast<int>(type));
  }
}

void PointMapper::sendSystemEntries(const protocol::PDU& pdu, const protocol::EntryList& entries) const {
  const std::string& src = pdu.Control.SourceAddress;
  for (const auto& entry : entries) {
    const auto* e = dynamic_cast<const protocol::BFFEntry*>(entry.get());
    if (e == nullptr) continue;  // the decoders of these types make facility entries only
    const int st = e->SystemType(), sa = e->SystemAddress();
    const protocol::FieldMap fields = e->Fields();
    if (log.Enabled(logger::Severity::kDebug)) {
      ctxLog.Debugf("发送建筑消防设施系统数据: 设备地址={}. {}", src, FormatFieldMap(fields));
    }
    const BuiltinDevice* dev = devices->GetDeviceByAddress(src);
    if (dev == nullptr) {
      ctxLog.Warnf("发送建筑消防设施系统数据: 设备地址={},系统类型={},系统地址={}. 未找到设备", src, st, sa);
      continue;
    }
    if (log.Enabled(logger::Severity::kDebug)) {
      log.Debugf("发送建筑消防设施系统数据: 设备表={},设备={},系统类型={},系统地址={}. 接收到数据, {}", dev->TableId,
                     dev->ID, st, sa, FormatFieldMap(fields));
    }
    std::vector<entity::Field> out;
    for (const auto& [name, value] : fields) {
      if (const model::Tag* tag = dev->GetSystemTag(st, sa, name)) {
        out.push_back(entity::Field{tag->Tag, ToAny(value)});
      } else {
        ctxLog.Debugf("发送建筑消防设施系统数据: 设备表={},设备={},系统类型={},系统地址={}. 未找到数据点 '{}'",
                             dev->TableId, dev->ID, st, sa, name);
      }
    }
    if (out.empty()) {
      if (log.Enabled(logger::Severity::kDebug)) {
        logger::DebugContext(loggerCtx,
                             "发送建筑消防设施系统数据: 设备表={},设备={},系统类型={},系统地址={}. "
                             "未配置任何与建筑消防设施系统相关数据点, {}",
                             dev->TableId, dev->ID, st, sa, FormatFieldMap(fields));
      }
      continue;
    }
    if (log.Enabled(logger::Severity::kDebug)) {
      logger::DebugContext(loggerCtx,
                           "发送建筑消防设施系统数据: 设备表={},设备={},系统类型={},系统地址={}. 最终有效的的建筑消防设施系统数据, {}",
                           dev->TableId, dev->ID, st, sa, FormatFields(out));
    }
    entity::Point point{.Table = dev->TableId, .ID = dev->ID, .Fields = std::move(out), .UnixTime = base::UnixMillis(e->Time())};
    if (base::Status err = app->WritePoints(base::Context(), point); !err.ok()) {
      ctxLog.Warnf("发送建筑消防设施系统数据: 设备表={},设备={},系统类型={},系统地址={}. 发送数据失败, {}, {}",
                          dev->TableId, dev->ID, st, sa, FormatPoint(point), err);
    }
  }
}

void PointMapper::sendComponentEntries(const protocol::PDU& pdu, const protocol::EntryList& entries) const {
  const std::string& src = pdu.Control.SourceAddress;
  for (const auto& entry : entries) {
    const auto* e = dynamic_cast<const protocol::BFFComponentEntry*>(entry.get());
    if (e == nullptr) continue;  // the decoders of these types make component entries only
    const int st = e->SystemType(), sa = e->SystemAddress(), ct = e->ComponentType();
    const std::string& ca = e->ComponentAddress();
    const protocol::FieldMap fields = e->Fields();
    if (log.Enabled(logger::Severity::kDebug)) {
      ctxLog.Debugf("发送建筑消防设施部件数据: 设备地址={}. {}", src, FormatFieldMap(fields));
    }
    const BuiltinDevice* dev = devices->GetDeviceByAddress(src);
    if (dev == nullptr) {
      ctxLog.Warnf("发送建筑消防设施部件数据: 未找到地址 '{}' 对应的设备", src);
      continue;
    }
    if (log.Enabled(logger::Severity::kDebug)) {
      log.Debugf("发送建筑消防设施部件数据: 设备表={},设备={},系统类型={},系统地址={},部件类型={},部件地址={}. 接收到数据, {}",
                     dev->TableId, dev->ID, st, sa, ct, ca, FormatFieldMap(fields));
    }
    std::vector<entity::Field> out;
    for (const auto& [name, value] : fields) {
      if (const model::Tag* tag = dev->GetComponentTag(st, sa, ct, ca, name)) {
        out.push_back(entity::Field{tag->Tag, ToAny(value)});
      } else {
        logger::DebugContext(loggerCtx,
                             "发送建筑消防设施部件数据: 设备地址={},系统类型={},系统地址={},部件类型={},部件地址={}. 未找到数据点 {}",
                             src, st, sa, ct, ca, name);
      }
    }
    if (out.empty()) {
      if (log.Enabled(logger::Severity::kDebug)) {
        logger::DebugContext(loggerCtx,
                             "发送建筑消防设施部件数据: 设备表={},设备={},系统类型={},系统地址={},部件类型={},部件地址={}. "
                             "未配置任何与建筑消防设施部件相关数据点, {}",
                             dev->TableId, dev->ID, st, sa, ct, ca, FormatFieldMap(fields));
      }
      continue;
    }
    if (log.Enabled(logger::Severity::kDebug)) {
      logger::DebugContext(loggerCtx,
                           "发送建筑消防设施部件数据: 设备表={},设备={},系统类型={},系统地址={},部件类型={},部件地址={}. "
                           "最终有效的的建筑消防设施部件数据, {}",
                           dev->TableId, dev->ID, st, sa, ct, ca, FormatFields(out));
    }
    entity::Point point{.Table = dev->TableId, .ID = dev->ID, .Fields = std::move(out), .UnixTime = base::UnixMillis(e->Time())};
    if (base::Status err = app->WritePoints(base::Context(), point); !err.ok()) {
      logger::WarnContext(loggerCtx,
                          "发送建筑消防设施部件数据: 设备表={},设备={},系统类型={},系统地址={},部件类型={},部件地址={}. 发送数据失败, {}, {}",
                          dev->TableId, dev->ID, st, sa, ct, ca, FormatPoint(point), err);
    }
  }
}

void PointMapper::sendUITDEntries(const protocol::PDU& pdu, const protocol::EntryList& entries) const {
  const std::string& src = pdu.Control.SourceAddress;
  for (const auto& entry : entries) {
    const auto* e = dynamic_cast<const protocol::UITDEntry*>(entry.get());
    if (e == nullptr) continue;  // the decoders of these types make device entries only
    const protocol::FieldMap fields = e->Fields();
    if (log.Enabled(logger::Severity::kDebug)) {
      ctxLog.Debugf("发送用户信息传输装置数据: 设备地址={}. {}", src, FormatFieldMap(fields));
    }
    const BuiltinDevice* dev = devices->GetDeviceByAddress(src);
    if (dev == nullptr) {
      ctxLog.Warnf("发送数据: 设备地址={}. 未找到设备", src);
      continue;
    }
    if (log.Enabled(logger::Severity::kDebug)) {
      ctxLog.Debugf("发送用户信息传输装置数据: 设备表={},设备={},设备地址={}. 接收到用户信息传输装置相关数据, {}",
                           dev->TableId, dev->ID, src, FormatFieldMap(fields));
    }
    std::vector<entity::Field> out;
    for (const auto& [name, value] : fields) {
      if (const model::Tag* tag = dev->GetTag(name)) {
        out.push_back(entity::Field{tag->Tag, ToAny(value)});
      } else {
        ctxLog.Debugf("发送用户信息传输装置数据: 设备表={},设备={},设备地址={}. 未配置用户信息传输装置数据点 '{}'",
                             dev->TableId, dev->ID, src, name);
      }
    }
    if (out.empty()) {
      if (log.Enabled(logger::Severity::kDebug)) {
        ctxLog.Debugf("发送用户信息传输装置数据: 设备表={},设备={},设备地址={}. 未配置用户信息传输装置相关数据点, {}",
                             dev->TableId, dev->ID, src, FormatFieldMap(fields));
      }
      continue;
    }
    if (log.Enabled(logger::Severity::kDebug)) {
      ctxLog.Debugf("发送用户信息传输装置数据: 设备表={},设备={},设备地址={}. 最终发送的用户信息传输装置相关数据, {}",
                           dev->TableId, dev->ID, src, FormatFields(out));
    }
    entity::Point point{.Table = dev->TableId, .ID = dev->ID, .Fields = std::move(out), .UnixTime = base::UnixMillis(e->Time())};
    if (base::Status err = app->WritePoints(base::Context(), point); !err.ok()) {
      log.WithContext(logger::NewErrorContext(loggerCtx, err))
          .Warnf("发送用户信息传输装置数据: 设备表={},设备={},设备地址={}. 发送数据失败, {}, {}", dev->TableId, dev->ID,
                          src, FormatPoint(point), err);
    }
  }
}

void PointMapper::sendEvents(const protocol::PDU& pdu, const protocol::EntryList& entries) const {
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
    if (base::Status err = app->WriteEvent(base::Context(), event); !err.ok()) {
      log.NewDataContext(logger::NewErrorContext(loggerCtx, err), event)
          .Errorf("发送事件: 设备表={},设备={}. 发送事件失败失败, {}, {}", dev->TableId, dev->ID, FormatEvent(event), err);
    }
  }
}

}  // namespace service
