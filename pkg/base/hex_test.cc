/*
 * Checks the hex encoders and HexDecode against literal text, comparing whole error messages so
 * that a change of wording fails too.
 */
#include "pkg/base/hex.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HexTest, EncodeBothCases) {
  std::vector<uint8_t> b{0x01, 0x06, 0x09, 0x0a, 0x10, 0xff};
  EXPECT_EQ(HexEncode(b), "0106090a10ff");
  EXPECT_EQ(HexEncodeUpper(b), "0106090A10FF");
}

TEST(HexTest, Decode) {
  struct Case {
    std::string in;
    std::vector<uint8_t> want;
    std::string err;
  };
  std::vector<Case> cases = {
      {"0a0B", {0x0a, 0x0b}, ""},
      {"", {}, ""},
      {"0G", {}, "encoding/hex: invalid byte: U+0047 'G'"},
      {"abc", {}, "encoding/hex: odd length hex string"},
      {"ab ", {}, "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = HexDecode(c.in);
    // An empty err marks a case that must decode; the ASSERT in either branch stops the test
    // before a missing value or error is read.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace base
