// The values of a decoded entry under their fixed text keys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace protocol {

// A decoded value: a flag, an integer (operator numbers), a 16-bit analog value, or text.
using FieldValue = std::variant<bool, int64_t, int16_t, std::string>;

// An entry's values under their keys, in key order, each key once. Kept in one sorted vector: an entry's
// fields are made once per frame and then only walked, so one allocation serves all of them.
class FieldMap {
 public:
  using value_type = std::pair<std::string, FieldValue>;
  using const_iterator = std::vector<value_type>::const_iterator;

  FieldMap() = default;
  // The fields in any order; of two with the same key the first is kept. The keys are views, so that an
  // entry's fixed names are copied once, into the map, and not first into the list.
  FieldMap(std::initializer_list<std::pair<std::string_view, FieldValue>> fields);

  // Adds a field, unless the key is there already (then nothing changes).
  void emplace(std::string key, FieldValue value);
  void reserve(size_t fields) { fields_.reserve(fields); }
  // The value under `key`; throws std::out_of_range when there is none.
  const FieldValue& at(std::string_view key) const;

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  bool operator==(const FieldMap&) const = default;

 private:
  std::vector<value_type> fields_;
};

}  // namespace protocol
