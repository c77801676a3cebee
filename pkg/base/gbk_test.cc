#include "pkg/base/gbk.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(GbkTest, DecodesWithReplacement) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  };
  std::vector<Case> cases = {
      {{0xC4, 0xE3, 0xBA, 0xC3}, "你好"},
      {{'A', 0x00, 'B'}, std::string("A\0B", 3)},
      {{0x80}, "€"},
      {{0xFF}, "\uFFFD"},
      {{0x81, 0x20}, "\uFFFD "},        // a lead byte before ASCII: the ASCII byte survives
      {{'x', 0xC4}, "x\uFFFD"},          // a lead byte cut off at the end
      {{0xFF, 0xC4, 0xE3, 0xFF}, "\uFFFD你\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = DecodeGBK(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(GbkTest, LongTextCrossesTheConversionBuffer) {
  std::vector<uint8_t> in;
  std::string want;
  for (int i = 0; i < 500; ++i) {
    in.insert(in.end(), {0xC4, 0xE3});
    want += "你";
  }
  auto r = DecodeGBK(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, want);
}

}  // namespace
}  // namespace base
