// Warning records: what a caller hands to WriteWarning / WriteWarningRecovery and what is published.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "runtime/driver/entity/any.h"
#include "runtime/driver/entity/tag.h"

namespace entity {

using WarnProcessed = std::string;
using WarnStatus = std::string;

// A tag with its value; in JSON the tag's keys and "value" sit side by side.
struct WarnTag {
  // The member has the same name as its type, so the type must be qualified; a plain "Tag Tag"
  // would change what the name means inside the struct.
  entity::Tag Tag;
  Any Value;
};

// The caller's form: the table and the record are named by two flat ids, and the time may be left
// out. WarnSend carries the same facts with the ids moved into nested objects and the time as
// text.
struct Warn {
  std::string ID;
  std::string TableId;
  std::string TableDataId;  // the device or record id
  std::string Level;
  std::string Ruleid;
  std::vector<WarnTag> Fields;
  std::vector<std::string> WarningType;
  WarnProcessed Processed;
  std::optional<base::Time> Time;  // absent: the time of publishing
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};

// Wraps a single id so that it is written as an object, {"id":"tbl"}, where a plain string member
// would give just "tbl".
struct Table {
  std::string ID;
};

// TableID is written under "table" as a plain string, unlike the "table" object in WarnSend. With
// only ID set to "dev" the result is {"table":"","id":"dev","data":null}.
struct TableData {
  std::string TableID;
  std::string ID;
  std::optional<std::map<std::string, Any>> Data;  // absent: written as null
};

// The published form of a Warn.
struct WarnSend {
  std::string ID;
  entity::Table Table;
  entity::TableData TableData;
  std::string Level;
  std::string Ruleid;
  std::vector<WarnTag> Fields;
  std::vector<std::string> WarningType;
  WarnProcessed Processed;
  // Plain text with no check on its format: whatever is stored is written, and an unset time goes
  // out as "".
  std::string Time;  // RFC 3339
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};

struct WarnRecoveryData {
  std::optional<base::Time> Time;  // absent: the time of publishing
  std::vector<WarnTag> Fields;
};

// One record can cover several warnings; they all share the single time and field list in Data.
struct WarnRecovery {
  std::vector<std::string> ID;  // the warning ids
  WarnRecoveryData Data;
};

// Differs from WarnRecoveryData only in holding the time as text, which cannot express absence, so
// it has to be filled before publishing.
struct WarnRecoveryDataSend {
  std::string Time;  // RFC 3339
  std::vector<WarnTag> Fields;
};

struct WarnRecoverySend {
  std::vector<std::string> ID;
  WarnRecoveryDataSend Data;
};

// Embed gives the tag no key of its own, so its keys share one level with "value". A key named
// "value" added to the Tag list would collide with this one.
constexpr auto JsonFields(const WarnTag*) {
  return base::json::Record("WarnTag", base::json::Embed(&WarnTag::Tag), base::json::Field("value", &WarnTag::Value));
}

// The parameter is unnamed because only its type matters: it selects the overload for the record.
// The JSON keys are part of the message format and can differ from the member names, as "type"
// does for WarningType.
constexpr auto JsonFields(const Warn*) {
  using base::json::Field;
  return base::json::Record("Warn", Field("id", &Warn::ID), Field("tableId", &Warn::TableId),
                            Field("tableDataId", &Warn::TableDataId), Field("level", &Warn::Level),
                            Field("ruleid", &Warn::Ruleid), Field("fields", &Warn::Fields),
                            Field("type", &Warn::WarningType), Field("processed", &Warn::Processed),
                            Field("time", &Warn::Time), Field("alert", &Warn::Alert), Field("status", &Warn::Status),
                            Field("handle", &Warn::Handle), Field("desc", &Warn::Desc));
}

constexpr auto JsonFields(const Table*) { return base::json::Record("Table", base::json::Field("id", &Table::ID)); }

constexpr auto JsonFields(const TableData*) {
  using base::json::Field;
  return base::json::Record("TableData", Field("table", &TableData::TableID), Field("id", &TableData::ID),
                            Field("data", &TableData::Data));
}

// The keys are written in the order listed here. "table" and "tableData" take the place of Warn's
// "tableId" and "tableDataId"; the other keys are the same as Warn's, so a change to one list
// usually needs the same change in the other.
constexpr auto JsonFields(const WarnSend*) {
  using base::json::Field;
  return base::json::Record("WarnSend", Field("id", &WarnSend::ID), Field("table", &WarnSend::Table),
                            Field("tableData", &WarnSend::TableData), Field("level", &WarnSend::Level),
                            Field("ruleid", &WarnSend::Ruleid), Field("fields", &WarnSend::Fields),
                            Field("type", &WarnSend::WarningType), Field("processed", &WarnSend::Processed),
                            Field("time", &WarnSend::Time), Field("alert", &WarnSend::Alert),
                            Field("status", &WarnSend::Status), Field("handle", &WarnSend::Handle),
                            Field("desc", &WarnSend::Desc));
}

// The keys are "recoveryTime" and "recoveryFields", not the "time" and "fields" that a Warn uses
// for members of the same names.
constexpr auto JsonFields(const WarnRecoveryData*) {
  using base::json::Field;
  return base::json::Record("WarnRecoveryData", Field("recoveryTime", &WarnRecoveryData::Time),
                            Field("recoveryFields", &WarnRecoveryData::Fields));
}

constexpr auto JsonFields(const WarnRecovery*) {
  using base::json::Field;
  return base::json::Record("WarnRecovery", Field("id", &WarnRecovery::ID), Field("data", &WarnRecovery::Data));
}

// Uses the same two keys as WarnRecoveryData, so the incoming and published recovery share one
// layout.
constexpr auto JsonFields(const WarnRecoveryDataSend*) {
  using base::json::Field;
  return base::json::Record("WarnRecoveryDataSend", Field("recoveryTime", &WarnRecoveryDataSend::Time),
                            Field("recoveryFields", &WarnRecoveryDataSend::Fields));
}

constexpr auto JsonFields(const WarnRecoverySend*) {
  using base::json::Field;
  return base::json::Record("WarnRecoverySend", Field("id", &WarnRecoverySend::ID),
                            Field("data", &WarnRecoverySend::Data));
}

}  // namespace entity
