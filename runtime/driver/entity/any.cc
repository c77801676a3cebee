/*
 * Compares dynamically typed values, converts them to and from JSON, and prints them as text.
 * Writing and printing visit the held variant and call themselves again for the items of lists and
 * maps. Reading builds the tree from a parsed JSON value and produces fewer kinds than writing
 * accepts, so an int8_t written out and read back becomes a double.
 */
#include "runtime/driver/entity/any.h"

#include <charconv>
#include <cmath>

#include "pkg/base/timefmt.h"

namespace entity {

namespace {

// Shortest digits in fixed form, or in exponent form ("1e-05", "1e+21") when the decimal exponent is
// below -4 or from 21 on: the natural text form of a number.
template <typename F>
std::string NumberText(F v) {
  // NaN and infinities go first: their to_chars text has no 'e', which the exponent search below
  // relies on.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  auto e = s.find('e');
  // from_chars rejects a leading '+', so it is skipped, while '-' is kept: "1e-05" parses as -5
  // and "1e+21" as 21.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (v != 0 && (exp < -4 || exp >= 21)) return std::string(s);
  // This overwrites the buffer that s views, so s must not be used afterwards.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

struct Printer {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  // Kept apart from double so the shortest digits are found at float precision: 0.1f prints "0.1",
  // not the longer digits of its double value.
  std::string operator()(float f) const { return NumberText(f); }
  std::string operator()(double d) const { return NumberText(d); }
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(const base::Bytes& b) const { return fmt::format("[{}]", fmt::join(b.span(), " ")); }
  std::string operator()(const DoubleRef& r) const { return r ? NumberText(*r) : "<nil>"; }
  std::string operator()(base::Time t) const { return base::FormatDateTime(t); }
  std::string operator()(const AnyList& l) const {
    std::string out = "[";
    for (size_t i = 0; i < l.size(); ++i) {
      if (i > 0) out += ' ';
      // Nested text is not quoted, so a list holding "a b" prints like one holding "a" and "b".
      out += ToString(l[i]);
    }
    return out + "]";
  }
  std::string operator()(const AnyMap& m) const {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + ToString(v);
    }
    return out + "]";
  }
  template <typename I>
  std::string operator()(I i) const {
    // Serves the integer kinds; fmt prints int8_t and uint8_t as numbers, not characters.
    return fmt::format("{}", i);
  }
};

}  // namespace

bool operator==(const Any& a, const Any& b) {
  if (a.v_.index() != b.v_.index()) return false;
  // A plain variant comparison would compare the pointers' addresses. Two null references are
  // equal, and a null one differs from any set one. List and map items come through here too, as
  // their comparison uses this operator.
  if (const DoubleRef* ra = a.get<DoubleRef>()) {
    const DoubleRef& rb = *b.get<DoubleRef>();
    return (!*ra && !rb) || (*ra && rb && **ra == *rb);
  }
  return a.v_ == b.v_;
}

base::Status ReadJson(const base::json::Value& v, Any& out) {
  using Kind = base::json::Value::Kind;
  switch (v.kind) {
    case Kind::kNull: out = Any(); return {};
    case Kind::kBool: out = Any(v.boolean); return {};
    case Kind::kNumber: out = Any(v.d); return {};
    case Kind::kString: out = Any(v.text); return {};
    case Kind::kArray: {
      // Sized up front with nil items, which the loop fills in place.
      AnyList list(v.items.size());
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (base::Status st = ReadJson(v.items[i], list[i]); !st.ok()) return st;
      }
      out = Any(std::move(list));
      return {};
    }
    case Kind::kObject: {
      AnyMap map;
      for (const auto& m : v.members) {
        Any item;
        if (base::Status st = ReadJson(m.value, item); !st.ok()) return st;
        // With duplicate keys the last member wins.
        map.insert_or_assign(m.key, std::move(item));
      }
      out = Any(std::move(map));
      return {};
    }
  }
  return {};
}

void WriteJson(base::json::Writer& w, const Any& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, DoubleRef>) {
          if (x) {
            w.Double(*x);
          } else {
            w.Null();
          }
        } else if constexpr (std::is_same_v<T, AnyList>) {
          w.BeginArray();
          for (const Any& item : x) WriteJson(w, item);
          w.EndArray();
        } else if constexpr (std::is_same_v<T, AnyMap>) {
          w.BeginObject();
          // The map iterates in key order, so the output does not depend on insertion order.
          for (const auto& [k, item] : x) {
            w.Key(k);
            WriteJson(w, item);
          }
          w.EndObject();
        } else {
          // The qualified name selects the writers for plain values; the WriteJson defined here
          // would also accept x, through the implicit conversion to Any.
          base::json::WriteJson(w, x);
        }
      },
      v.variant());
}

std::string ToString(const Any& v) { return std::visit(Printer{}, v.variant()); }

}  // namespace entity
