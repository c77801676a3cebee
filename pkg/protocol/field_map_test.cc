/*
 * Builds one map from an unsorted list and later additions, then checks key order, duplicates, a
 * missing key and equality.
 */
#include "pkg/protocol/field_map.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace protocol {
namespace {

std::vector<std::string> Keys(const FieldMap& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

TEST(FieldMapTest, KeysComeOutInOrderOnceEach) {
  FieldMap m{{"state", true}, {"fire", false}, {"reverse9", true}, {"reverse10", false}, {"fire", true}};
  m.emplace("description", std::string("B1"));
  m.emplace("state", false);  // already there: ignored
  m.emplace("zone", int64_t{7});
  // Keys are ordered as text, not by number: "reverse10" comes before "reverse9" because '1' is
  // less than '9'.
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"description", "fire", "reverse10", "reverse9", "state", "zone"}));
  EXPECT_EQ(m.at("fire"), FieldValue(false)) << "the first of two equal keys is kept";
  EXPECT_EQ(m.at("state"), FieldValue(true));
  EXPECT_THROW(m.at("missing"), std::out_of_range);
  // Listed in another order, yet equal, because both maps end up with the same sorted vector.
  EXPECT_EQ(m, (FieldMap{{"zone", int64_t{7}}, {"state", true}, {"reverse9", true}, {"reverse10", false},
                         {"fire", false}, {"description", std::string("B1")}}));
}

}  // namespace
}  // namespace protocol
