// Any: the "any value" that travels between driver and runtime (field values, event data, request
// results). It keeps apart what value processing distinguishes: booleans, each integer width signed
// and unsigned, single and double precision, text, bytes, a reference to a double, a date-time, and
// lists and maps of further values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/json.h"

namespace entity {

class Any;
using AnyList = std::vector<Any>;
using AnyMap = std::map<std::string, Any>;
// A reference to a double shared by its holders; may be null (no value).
using DoubleRef = std::shared_ptr<const double>;

// A value of one of the listed kinds, or nil (the default). Plain value semantics; thread-compatible.
class Any {
 public:
  using Variant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                               uint64_t, float, double, std::string, base::Bytes, DoubleRef, base::Time, AnyList,
                               AnyMap>;

  Any() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, Any>) &&
             (!std::is_same_v<std::decay_t<T>, const char*>)
  Any(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design, like the values it holds
  Any(const char* s) : v_(std::string(s)) {}  // NOLINT

  bool is_nil() const { return std::holds_alternative<std::monostate>(v_); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  // The held value of kind T, or nullptr.
  template <typename T>
  const T* get() const { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }

  friend bool operator==(const Any& a, const Any& b);

 private:
  Variant v_;
};

// A reference to a new double holding `v`.
inline DoubleRef MakeDoubleRef(double v) { return std::make_shared<const double>(v); }

// JSON: nil → null, bytes as base64, a reference as its double (null when empty), a date-time as
// RFC 3339 text, lists and maps as arrays and objects. Reading gives nil, bool, double (every number),
// text, lists and maps.
base::Status ReadJson(const base::json::Value& v, Any& out);
void WriteJson(base::json::Writer& w, const Any& v);

// The natural text form used in log lines: nil → "<nil>", numbers in shortest form, bytes and lists
// as "[1 2 3]", maps as "map[k:v k2:v2]", a reference as the value it refers to, a date-time as
// "YYYY-MM-DD HH:MM:SS".
std::string ToString(const Any& v);

}  // namespace entity

template <>
struct fmt::formatter<entity::Any> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const entity::Any& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(entity::ToString(v), ctx);
  }
};
