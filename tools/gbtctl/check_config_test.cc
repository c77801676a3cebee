// Runs `gbtctl check-config` on configuration files and compares whole outputs.
#include <gtest/gtest.h>

#include "tools/gbtctl/run_gbtctl.h"

namespace gbtctl {
namespace {

using testing::RunGbtctl;
using testing::WriteTempFile;

// The decimal centre address 1, 6, 9, 11, 16, 19 is the hex 0106090B1013, and spaces around its
// numbers are accepted. Device d2 fails over the space in its own address. Device d3's
// 16,0,0,0,0,10 equals d1's 10000000000a, which provokes the duplicate. Type 257 gives 'fire2' the
// same key as type 1, with its absent system address counting as 0, so it replaces 'fire'.
constexpr const char* kFaulty = R"({
  "device": {"settings": {"address": " 1, 6, 9, 11, 16, 19 "}},
  "tables": [
    {"id": "m1", "project": "p1",
     "device": {"tags": [{"id": "main-power", "dataUnitType": 21, "uitdRunningState": "mainPowerFault"}]},
     "devices": [
       {"id": "d1", "device": {"settings": {"deviceAddress": "10000000000a"}, "tags": [
         {"id": "fire", "dataUnitType": 1, "systemType": 1, "systemAddress": 0, "buildingSystemState": "fire"},
         {"id": "op", "dataUnitType": 4},
         {"id": "fire2", "dataUnitType": 257, "systemType": 1, "buildingSystemState": "fire"}]}},
       {"id": "d2", "device": {"settings": {"deviceAddress": "16, 0,0,0,0,11"}}},
       {"id": "d3", "device": {"settings": {"deviceAddress": "16,0,0,0,0,10"}}}]},
    {"id": "m2"}
  ]
})";

TEST(GbtctlCheckConfigTest, ShowsKeysAndRejections) {
  testing::Run r = RunGbtctl({"check-config", WriteTempFile("faulty.json", kFaulty)});
  // The report is complete and standard error stays empty, yet the status is 1 because devices and
  // a tag were rejected.
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "");
  // The rejection of 'op' appears once, on its tag line, while refusals of a whole device follow
  // the tags. Tags of the refused devices d2 and d3 still show their keys. Model m2 has no
  // project, hence the empty quotes.
  EXPECT_EQ(r.out,
            "监控中心地址: 0106090B1013\n"
            "协议版本: 主版本号 1, 用户版本号 0\n"
            "设备表 'm1' (项目 'p1'): 3 个设备\n"
            "  设备 'd1': 地址 10000000000A, 已注册\n"
            "    数据点 'fire': 1/0/fire, 被数据点 'fire2' 覆盖\n"
            "    数据点 'op': 错误: 解析设备 'd1' 的数据点 'op' 失败, 不支持的数据单元类型: 上传建筑消防设施操作信息\n"
            "    数据点 'fire2': 1/0/fire\n"
            "    数据点 'main-power': mainPowerFault\n"
            "  设备 'd2': 地址 无效, 未注册\n"
            "    数据点 'main-power': mainPowerFault\n"
            "    警告: 解析设备 'd2' 的设备地址失败, 设备 'd2' 的地址 '16, 0,0,0,0,11' 格式不正确, "
            "必须为 6 个数字(0-255)组成并且以逗号分隔\n"
            "  设备 'd3': 地址 10000000000A, 未注册\n"
            "    数据点 'main-power': mainPowerFault\n"
            "    错误: 添加设备: 设备表=m1,设备=d3,设备地址=10000000000A. 地址已被设备表 'm1' 的设备 'd1' 使用, "
            "忽略该设备\n"
            "设备表 'm2' (项目 ''): 0 个设备\n"
            "结果: 有错误\n");
}

TEST(GbtctlCheckConfigTest, JsonReport) {
  // The major version 257 is cut to 1, and the lower-case addresses must come back in upper case.
  // Tag 't' is refused while 'u' gets a key, so one device covers both shapes of a tag.
  const char* config = R"({"device":{"settings":{"address":"0106090a1013","majorVersion":257,"subVersion":2}},
    "tables":[{"id":"m1","project":"p1","devices":[{"id":"d1","device":{"settings":{"deviceAddress":"10000000000a"},
    "tags":[{"id":"t","dataUnitType":24},{"id":"u","dataUnitType":25}]}}]}]})";
  testing::Run r = RunGbtctl({"check-config", "--json", WriteTempFile("report.json", config)});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "");
  // The same text is expected twice: as the tag's error and as the message in the device's
  // rejections.
  const std::string tagError = "解析设备 'd1' 的数据点 't' 失败, 不支持的数据单元类型: 上传用户信息传输装置操作信息";
  // Absent optional values are written as null rather than left out, so readers of the JSON can
  // count on the keys being there.
  EXPECT_EQ(r.out,
            R"({"centerAddress":"0106090A1013","centerAddressError":null,"majorVersion":1,"subVersion":2,)"
            R"("models":[{"id":"m1","project":"p1","devices":[{"id":"d1","address":"10000000000A","registered":true,)"
            R"("tags":[{"id":"t","key":null,"error":")" + tagError + R"(","replacedBy":null},)"
            R"({"id":"u","key":"uitdSoftwareVersion","error":null,"replacedBy":null}],)"
            R"("rejections":[{"level":"ERROR","tag":"t","message":")" + tagError + R"("}]}]}],"ok":false})" "\n");
}

TEST(GbtctlCheckConfigTest, ExitStatus) {
  struct Case {
    std::string name;
    std::string config;
    int exit;
    std::string lastLine;  // of standard output, or the whole standard error when it fails to read
    bool onStderr;
  };
  // The invalid centre address has 10 hex digits, one byte short of the 12 needed. The last case
  // has a string where a number belongs, so parsing fails before a report exists and standard
  // output is not looked at.
  const std::vector<Case> cases = {
      {"clean",
       R"({"device":{"settings":{"address":"0106090A1013"}},"tables":[{"id":"m","devices":[{"id":"d",)"
       R"("device":{"settings":{"deviceAddress":"10000000000a"},"tags":[{"id":"x","dataUnitType":28}]}}]}]})",
       0, "结果: 通过\n", false},
      {"no models", R"({"device":{"settings":{"address":"0106090A1013"}}})", 0, "结果: 通过\n", false},
      {"centre address invalid", R"({"device":{"settings":{"address":"0106090A10"}}})", 1, "结果: 有错误\n", false},
      {"not the configuration's shape", R"({"tables":[{"devices":[{"device":{"tags":[{"dataUnitType":"1"}]}}]}]})",
       1,
       "解析驱动配置失败, json: cannot unmarshal string into field tables.devices.device.tags.dataUnitType of type "
       "int64\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Run r = RunGbtctl({"check-config", WriteTempFile("config.json", c.config)});
    EXPECT_EQ(r.exit, c.exit);
    if (c.onStderr) {
      EXPECT_EQ(r.err, c.lastLine);
    } else {
      // Only the ending is compared here; ShowsKeysAndRejections covers the full text.
      EXPECT_TRUE(r.out.ends_with(c.lastLine)) << r.out;
    }
  }
  // A missing argument is a usage error with status 2, whereas an unreadable file below is a
  // failure with status 1.
  EXPECT_EQ(RunGbtctl({"check-config"}).exit, 2);
  EXPECT_EQ(RunGbtctl({"check-config", ::testing::TempDir() + "missing.json"}).exit, 1);
}

}  // namespace
}  // namespace gbtctl
