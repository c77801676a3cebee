// Runs `gbtctl command` and compares whole outputs.
#include <gtest/gtest.h>

#include "tools/gbtctl/run_gbtctl.h"

namespace gbtctl {
namespace {

using testing::RunGbtctl;

// Appends fixed addresses and a fixed time, which makes the expected frames repeatable. The time
// 2024-03-05 08:09:10 appears in them as 0a0908050318: second, minute, hour, day, month and
// two-digit year.
std::vector<std::string> withAddresses(std::vector<std::string> args) {
  for (const char* a : {"--source", "0106090A1013", "--target", "10000000000a", "--now", "2024-03-05 08:09:10"}) {
    args.push_back(a);
  }
  return args;
}

TEST(GbtctlCommandTest, Outcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  };
  // Multi-byte numbers go low byte first: sequence 4660 is 0x1234 and appears as 3412. The byte
  // before the closing 2323 is the sum of the bytes after the opening 4040, cut to 8 bits; in the
  // first frame it is fe. Major version 2 is within the option's range, so it passes the argument
  // check and fails with status 1 when the frame is built.
  const std::vector<Case> cases = {
      {"inspection",
       withAddresses({"command", "--name", "查岗命令", "--params", R"({"timeout":10})", "--seq", "1"}), 0,
       "4040010001000a09080503180106090a101310000000000a0300015b010afe2323\n", ""},
      {"clock synchronisation carries the time as its object",
       withAddresses({"command", "--name=同步用户信息传输装置时间"}), 0,
       "4040000001000a09080503180106090a101310000000000a0800015a010a0908050318322323\n", ""},
      {"system state with versions",
       withAddresses({"command", "--name", "读建筑消防设施系统状态", "--seq", "4660", "--sub", "5", "--params",
                      R"({"systems":[{"systemType":1,"systemAddress":2},{"systemType":10,"systemAddress":0}]})"}),
       0, "4040341201050a09080503180106090a101310000000000a0600043d0201020a00342323\n", ""},
      {"unknown command", withAddresses({"command", "--name", "查岗"}), 1, "", "不支持的命令: 查岗\n"},
      {"parameters missing", withAddresses({"command", "--name", "查岗命令"}), 1, "", "命令参数配置不正确, <nil>\n"},
      {"too many systems",
       withAddresses({"command", "--name", "读建筑消防设施系统配置情况", "--params",
                      R"({"systems":[{},{},{},{}]})"}),
       1, "", "命令参数配置不正确, 信息对象数目必须在 1-3 之间\n"},
      {"major version the frame cannot carry",
       withAddresses({"command", "--name", "初始化用户信息传输装置", "--major", "2"}), 1, "",
       "无效的主版本号 2, 主版本号必须为 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Run r = RunGbtctl(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, c.out);
    // Failures are compared in full as well, so a changed message breaks the test.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(GbtctlCommandTest, UsageErrors) {
  // Each row breaks one rule: a missing target, a sequence one above 65535, a negative version,
  // parameters with an unquoted key, an unknown option, a 10-digit address, and a time with 'T'
  // instead of a space.
  const std::vector<std::vector<std::string>> cases = {
      {"command", "--name", "查岗命令", "--source", "0106090A1013"},                       // no target
      withAddresses({"command", "--name", "查岗命令", "--seq", "65536"}),
      withAddresses({"command", "--name", "查岗命令", "--major", "-1"}),
      withAddresses({"command", "--name", "查岗命令", "--params", "{timeout:1}"}),
      withAddresses({"command", "--name", "查岗命令", "--bogus", "1"}),
      {"command", "--name", "查岗命令", "--source", "0106090A10", "--target", "10000000000a"},
      {"command", "--name", "查岗命令", "--source", "0106090A1013", "--target", "10000000000a", "--now",
       "2024-03-05T08:09:10"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    testing::Run r = RunGbtctl(args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    // Only the start of the usage text is looked for, which leaves the specific message before it
    // free to vary.
    EXPECT_NE(r.err.find("usage: gbtctl command --name NAME"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace gbtctl
