/*
 * Checks that wrapping an error keeps its code and cause, and that a Result gives back either its
 * value or its error.
 */
#include "pkg/base/status.h"

#include <gtest/gtest.h>

#include "pkg/base/result.h"

namespace base {
namespace {

TEST(StatusTest, WrapKeepsCauseAndCode) {
  Status inner = ErrorfCode(Code::kNotFound, "设备 {} 不存在", "d1");
  // The inner text appears because `inner` is also passed as a format argument; Wrapf does not add
  // it.
  Status outer = Wrapf(inner, "发送命令失败, {}", inner);
  EXPECT_FALSE(outer.ok());
  EXPECT_EQ(outer.message(), "发送命令失败, 设备 d1 不存在");
  EXPECT_EQ(outer.cause().message(), "设备 d1 不存在");
  EXPECT_TRUE(outer.HasCode(Code::kNotFound));
  EXPECT_FALSE(outer.HasCode(Code::kCanceled));
  EXPECT_EQ(fmt::format("{}", Status()), "<nil>");
}

TEST(ResultTest, ValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Errorf("坏了 {}", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "坏了 1");
}

}  // namespace
}  // namespace base
