/*
 * Generates 1000 ids, checks the layout of each one and expects no two to be equal.
 */
#include "pkg/base/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UuidTest, CanonicalVersion4AndDistinct) {
  auto canonical = [](const std::string& id) {
    // The size test comes first because it guards the indexing of characters 14 and 19.
    if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos) {
      return false;
    }
    for (size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both for a missing dash and for a misplaced one.
      if (dash != (id[i] == '-')) return false;
      if (!dash && std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUIDv4();
    ASSERT_TRUE(canonical(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace base
