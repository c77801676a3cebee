// LogField: one named value of a log line, already reduced to what the line formats print.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/json.h"

namespace logger {

// A value that is already JSON text (records, maps, lists): printed as it stands in JSON lines and as
// text in text lines.
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool, RawJSON>;

struct LogField {
  std::string key;
  FieldValue value;
};

using Fields = std::vector<LogField>;

// The field value of `v`: texts, integers, doubles and booleans as themselves; values with a JSON
// form as that JSON (a NaN inside makes it the JSON error's text); anything else formatted with fmt.
template <typename T>
FieldValue ToFieldValue(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else if constexpr (requires(base::json::Writer& w) { WriteJson(w, v); } ||
                       requires(base::json::Writer& w) { base::json::WriteJson(w, v); }) {
    base::Result<std::string> out = base::json::Marshal(v);
    return out ? FieldValue(RawJSON{*std::move(out)}) : FieldValue(out.error().message());
  } else {
    return fmt::format("{}", v);
  }
}

}  // namespace logger
