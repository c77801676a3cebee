// JSON reading and writing of our records with one set of rules for the whole system.
//
// Reading: object keys match a record's field names exactly, else without regard to ASCII letter case;
// unknown keys are ignored; absent keys leave members untouched (zero/empty in a fresh record); null
// leaves a plain member untouched and empties an optional, list or map; a number with a fraction or an
// exponent, or out of range, where an integer is expected, and a value of the wrong kind, are errors.
// Writing: record members in declaration order, map keys sorted, escapes and numbers as json::Writer
// writes them, an absent optional as null; a NaN or infinity anywhere makes the write fail.
//
// A record binds its fields once, for both directions, with a function found by argument lookup:
//
//   struct Log { std::string SerialNo; int64_t UnixTime = 0; };
//   constexpr auto JsonFields(const Log*) {
//     return base::json::Record("Log", base::json::Field("serialNo", &Log::SerialNo),
//                               base::json::Field("time", &Log::UnixTime));
//   }
//
// `Embed(&WarnTag::Tag)` puts the fields of a bound member record at the level of the outer object.
// Other types take part through `Status ReadJson(const Value&, T&)` and `void WriteJson(Writer&, const T&)`
// declared in their own namespace.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/result.h"

namespace base::json {

// ---- Binding descriptors ----

template <typename C, typename M>
struct FieldDesc {
  std::string_view name;
  M C::*member;
};

template <typename C, typename E>
struct EmbedDesc {
  E C::*member;
};

template <typename... Fs>
struct RecordDesc {
  std::string_view name;  // the record's type name in read errors
  std::tuple<Fs...> fields;
};

template <typename C, typename M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*member) { return {name, member}; }

template <typename C, typename E>
constexpr EmbedDesc<C, E> Embed(E C::*member) { return {member}; }

template <typename... Fs>
constexpr RecordDesc<Fs...> Record(std::string_view name, Fs... fields) { return {name, std::tuple<Fs...>(fields...)}; }

// A type with a JsonFields binding.
template <typename T>
concept Bound = requires { JsonFields(static_cast<const T*>(nullptr)); };

// ---- Read errors ----

// The read error for `v` found where a `type` was expected, naming the field path being read:
// "json: cannot unmarshal number 2.5 into field tags.fixed of type int32".
Status Mismatch(const Value& v, std::string_view type);

namespace detail {
// The field path of the read in progress on this thread (keys of the enclosing records).
void PushPath(std::string_view key);
void PopPath();
void ResetPath();
struct PathScope {
  explicit PathScope(std::string_view key) { PushPath(key); }
  ~PathScope() { PopPath(); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;
};

template <typename T> struct IsVector : std::false_type {};
template <typename T, typename A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename T, typename C, typename A> struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The name read errors give to T ("int32", "float64", "[]string", "map[string]float64", "*float64", a
// record's bound name).
template <typename T>
std::string TypeName() {
  if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::integral<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::same_as<T, double>) {
    return "float64";
  } else if constexpr (std::same_as<T, float>) {
    return "float32";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, base::Bytes> || std::same_as<T, std::vector<uint8_t>>) {
    return "[]uint8";
  } else if constexpr (std::same_as<T, base::Time>) {
    return "date-time";
  } else if constexpr (detail::IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (detail::IsMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (detail::IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (Bound<T>) {
    return std::string(JsonFields(static_cast<const T*>(nullptr)).name);
  } else {
    return "value";
  }
}

// ---- Reading (declarations first so that every overload sees every other) ----

Status ReadJson(const Value& v, bool& out);
Status ReadJson(const Value& v, double& out);
Status ReadJson(const Value& v, float& out);
Status ReadJson(const Value& v, std::string& out);
Status ReadJson(const Value& v, Value& out);
Status ReadJson(const Value& v, base::Bytes& out);
Status ReadJson(const Value& v, std::vector<uint8_t>& out);
Status ReadJson(const Value& v, base::Time& out);  // RFC 3339 text
template <std::integral I>
  requires(!std::same_as<I, bool>)
Status ReadJson(const Value& v, I& out);
template <typename T>
Status ReadJson(const Value& v, std::optional<T>& out);
template <typename T, typename A>
Status ReadJson(const Value& v, std::vector<T, A>& out);
template <typename T, typename C, typename A>
Status ReadJson(const Value& v, std::map<std::string, T, C, A>& out);
template <Bound T>
Status ReadJson(const Value& v, T& out);

// ---- Writing ----

inline void WriteJson(Writer& w, bool v) { w.Bool(v); }
inline void WriteJson(Writer& w, double v) { w.Double(v); }
inline void WriteJson(Writer& w, float v) { w.Float(v); }
inline void WriteJson(Writer& w, std::string_view v) { w.String(v); }
inline void WriteJson(Writer& w, const std::string& v) { w.String(v); }
inline void WriteJson(Writer& w, const char* v) { w.String(v); }
inline void WriteJson(Writer& w, const base::Bytes& v) { w.Bytes(v.span()); }
inline void WriteJson(Writer& w, const std::vector<uint8_t>& v) { w.Bytes(v); }
void WriteJson(Writer& w, const Value& v);
void WriteJson(Writer& w, base::Time v);  // RFC 3339 text in local time, fraction digits as needed
template <std::integral I>
  requires(!std::same_as<I, bool>)
void WriteJson(Writer& w, I v) {
  if constexpr (std::is_signed_v<I>) {
    w.Int(v);
  } else {
    w.Uint(v);
  }
}
template <typename T>
void WriteJson(Writer& w, const std::optional<T>& v);
template <typename T, typename A>
void WriteJson(Writer& w, const std::vector<T, A>& v);
template <typename T, typename C, typename A>
void WriteJson(Writer& w, const std::map<std::string, T, C, A>& v);
template <Bound T>
void WriteJson(Writer& w, const T& v);

// ---- Record machinery ----

namespace detail {

// Reads member `m` into the field of `d` it names: 0 when no field matches, 1 when read, -1 on error.
template <typename T, typename... Fs>
int ReadMember(const RecordDesc<Fs...>& d, T& out, const Value::Member& m, bool fold, Status& st);

template <typename T, typename C, typename M>
int ReadOne(const FieldDesc<C, M>& f, T& out, const Value::Member& m, bool fold, Status& st) {
  if (fold ? !EqualFoldASCII(f.name, m.key) : f.name != m.key) return 0;
  PathScope scope(f.name);
  st = ReadJson(m.value, out.*f.member);
  return st.ok() ? 1 : -1;
}

template <typename T, typename C, typename E>
int ReadOne(const EmbedDesc<C, E>& f, T& out, const Value::Member& m, bool fold, Status& st) {
  return ReadMember(JsonFields(static_cast<const E*>(nullptr)), out.*f.member, m, fold, st);
}

template <typename T, typename... Fs>
int ReadMember(const RecordDesc<Fs...>& d, T& out, const Value::Member& m, bool fold, Status& st) {
  int r = 0;
  std::apply([&](const auto&... f) { (void)(((r = ReadOne(f, out, m, fold, st)) != 0) || ...); }, d.fields);
  return r;
}

// True when a field of `d` (embedded ones included) is named exactly `key`.
template <typename... Fs>
bool MatchesExactly(const RecordDesc<Fs...>& d, std::string_view key);

template <typename C, typename M>
bool MatchesOne(const FieldDesc<C, M>& f, std::string_view key) { return f.name == key; }

template <typename C, typename E>
bool MatchesOne(const EmbedDesc<C, E>&, std::string_view key) {
  return MatchesExactly(JsonFields(static_cast<const E*>(nullptr)), key);
}

template <typename... Fs>
bool MatchesExactly(const RecordDesc<Fs...>& d, std::string_view key) {
  return std::apply([&](const auto&... f) { return (MatchesOne(f, key) || ...); }, d.fields);
}

template <typename T, typename... Fs>
void WriteMembers(Writer& w, const RecordDesc<Fs...>& d, const T& x);

template <typename T, typename C, typename M>
void WriteOne(Writer& w, const FieldDesc<C, M>& f, const T& x) {
  w.Key(f.name);
  WriteJson(w, x.*f.member);
}

template <typename T, typename C, typename E>
void WriteOne(Writer& w, const EmbedDesc<C, E>& f, const T& x) {
  WriteMembers(w, JsonFields(static_cast<const E*>(nullptr)), x.*f.member);
}

template <typename T, typename... Fs>
void WriteMembers(Writer& w, const RecordDesc<Fs...>& d, const T& x) {
  std::apply([&](const auto&... f) { (WriteOne(w, f, x), ...); }, d.fields);
}

}  // namespace detail

// ---- Definitions ----

template <std::integral I>
  requires(!std::same_as<I, bool>)
Status ReadJson(const Value& v, I& out) {
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kNumber || v.number == Value::NumberKind::kFloat) return Mismatch(v, TypeName<I>());
  if (v.number == Value::NumberKind::kInt ? !std::in_range<I>(v.i) : !std::in_range<I>(v.u)) {
    return Mismatch(v, TypeName<I>());
  }
  out = v.number == Value::NumberKind::kInt ? static_cast<I>(v.i) : static_cast<I>(v.u);
  return {};
}

template <typename T>
Status ReadJson(const Value& v, std::optional<T>& out) {
  if (v.kind == Value::Kind::kNull) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return ReadJson(v, *out);
}

template <typename T, typename A>
Status ReadJson(const Value& v, std::vector<T, A>& out) {
  if (v.kind == Value::Kind::kNull) {
    out.clear();
    return {};
  }
  if (v.kind != Value::Kind::kArray) return Mismatch(v, TypeName<std::vector<T, A>>());
  out.clear();
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    out.emplace_back();
    if (Status st = ReadJson(item, out.back()); !st.ok()) return st;
  }
  return {};
}

template <typename T, typename C, typename A>
Status ReadJson(const Value& v, std::map<std::string, T, C, A>& out) {
  if (v.kind == Value::Kind::kNull) {
    out.clear();
    return {};
  }
  if (v.kind != Value::Kind::kObject) return Mismatch(v, TypeName<std::map<std::string, T, C, A>>());
  for (const Value::Member& m : v.members) {
    T item{};
    if (Status st = ReadJson(m.value, item); !st.ok()) return st;
    out.insert_or_assign(m.key, std::move(item));
  }
  return {};
}

template <Bound T>
Status ReadJson(const Value& v, T& out) {
  constexpr auto desc = JsonFields(static_cast<const T*>(nullptr));
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kObject) return Mismatch(v, desc.name);
  // Keys that match a field only without letter case are read first, so that a key matching a field
  // exactly wins wherever it stands; among keys of the same kind the last one wins.
  Status st;
  for (const Value::Member& m : v.members) {
    if (!detail::MatchesExactly(desc, m.key) && detail::ReadMember(desc, out, m, true, st) < 0) return st;
  }
  for (const Value::Member& m : v.members) {
    if (detail::ReadMember(desc, out, m, false, st) < 0) return st;
  }
  return {};
}

template <typename T>
void WriteJson(Writer& w, const std::optional<T>& v) {
  if (v) {
    WriteJson(w, *v);
  } else {
    w.Null();
  }
}

template <typename T, typename A>
void WriteJson(Writer& w, const std::vector<T, A>& v) {
  w.BeginArray();
  for (const auto& item : v) WriteJson(w, item);
  w.EndArray();
}

template <typename T, typename C, typename A>
void WriteJson(Writer& w, const std::map<std::string, T, C, A>& v) {
  w.BeginObject();
  for (const auto& [k, item] : v) {
    w.Key(k);
    WriteJson(w, item);
  }
  w.EndObject();
}

template <Bound T>
void WriteJson(Writer& w, const T& v) {
  w.BeginObject();
  detail::WriteMembers(w, JsonFields(static_cast<const T*>(nullptr)), v);
  w.EndObject();
}

// ---- Entry points ----

// Reads a parsed value into `out` (see the reading rules above).
template <typename T>
Status Read(const Value& v, T& out) {
  detail::ResetPath();
  return ReadJson(v, out);
}

// Parses `text` and reads it into `out`. On error `out` may be partly filled.
template <typename T>
Status Unmarshal(std::string_view text, T& out) {
  Result<Value> v = Parse(text);
  if (!v) return v.error();
  return Read(*v, out);
}

// The JSON text of `v`; fails with "json: unsupported value: NaN" (or "+Inf", "-Inf") when a double
// cannot be written.
template <typename T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  w.Reserve(256);  // most of our records fit; saves the first reallocations
  WriteJson(w, v);
  if (!w.ok()) return w.status();
  return w.Take();
}

}  // namespace base::json
