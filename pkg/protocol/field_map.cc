/*
 * Keeps an entry's fields in one vector sorted by key, so that adding and looking up find a key
 * with the same binary search.
 */
#include "pkg/protocol/field_map.h"

#include <algorithm>
#include <stdexcept>

namespace protocol {

namespace {
bool KeyBefore(const FieldMap::value_type& field, std::string_view key) { return field.first < key; }
}  // namespace

FieldMap::FieldMap(std::initializer_list<std::pair<std::string_view, FieldValue>> fields) {
  fields_.reserve(fields.size());
  for (const auto& [key, value] : fields) emplace(std::string(key), value);
}

void FieldMap::emplace(std::string key, FieldValue value) {
  auto at = fields_.end();
  // Keys added in ascending order skip the search and are appended. A repeated last key is not
  // greater than itself, so it goes through the search and is found there.
  if (!fields_.empty() && !(fields_.back().first < key)) {  // not simply after the last key
    at = std::lower_bound(fields_.begin(), fields_.end(), std::string_view(key), KeyBefore);
    if (at != fields_.end() && at->first == key) return;
  }
  fields_.emplace(at, std::move(key), std::move(value));
}

const FieldValue& FieldMap::at(std::string_view key) const {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), key, KeyBefore);
  // The search stops at the first key not less than the wanted one, which may be a different key.
  if (it == fields_.end() || it->first != key) throw std::out_of_range("no field " + std::string(key));
  return it->second;
}

}  // namespace protocol
