// Field, Point and WritePoint: decoded values on their way from the driver to the broker.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/driver/entity/any.h"
#include "runtime/driver/entity/tag.h"

namespace entity {

// One value for one tag.
struct Field {
  entity::Tag Tag;
  Any Value;
};

// The values of one device at one time, as the driver hands them to WritePoints.
struct Point {
  std::string Table;  // may be empty: looked up by the runtime
  std::string ID;
  std::string CID;
  std::vector<Field> Fields;
  int64_t UnixTime = 0;  // milliseconds since the epoch; 0 means "now"
  std::map<std::string, std::string> FieldTypes;
};

// The message published for a point.
struct WritePoint {
  std::string ID;
  std::string CID;
  std::string Source;  // always "device"
  std::map<std::string, Any> Fields;
  int64_t UnixTime = 0;
  std::optional<std::map<std::string, std::string>> FieldTypes;  // absent (null) when the point has none
};

constexpr auto JsonFields(const Field*) {
  return base::json::Record("Field", base::json::Field("tag", &entity::Field::Tag),
                            base::json::Field("value", &entity::Field::Value));
}

constexpr auto JsonFields(const Point*) {
  using base::json::Field;
  return base::json::Record("Point", Field("table", &Point::Table), Field("id", &Point::ID), Field("cid", &Point::CID),
                            Field("fields", &Point::Fields), Field("time", &Point::UnixTime),
                            Field("fieldTypes", &Point::FieldTypes));
}

constexpr auto JsonFields(const WritePoint*) {
  using base::json::Field;
  return base::json::Record("WritePoint", Field("id", &WritePoint::ID), Field("cid", &WritePoint::CID),
                            Field("source", &WritePoint::Source), Field("fields", &WritePoint::Fields),
                            Field("time", &WritePoint::UnixTime), Field("fieldTypes", &WritePoint::FieldTypes));
}

}  // namespace entity
