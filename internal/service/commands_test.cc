/*
 * Checks the frames and the error texts produced by NewCommandPDU, and decodeComponentAddress on
 * its own. The tests walk tables of cases; the fixture parses each JSON text and builds the frame
 * with fixed addresses, sequence number and clock, so the expected bytes can be written out
 * literally. Frames are checked field by field and also by parsing their raw bytes back. Error
 * messages are compared in full, so a change of wording in the code has to be made here too.
 */
#include "internal/service/commands.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/base/hex.h"
#include "pkg/base/json_value.h"
#include "pkg/base/timefmt.h"

namespace service {
namespace {

// The two addresses differ, so a source and target exchanged on the way into the frame would show
// up in the comparisons.
const uint8_t kCentre[6] = {0x01, 0x06, 0x09, 0x0A, 0x10, 0x13};
const uint8_t kDevice[6] = {0x10, 0x00, 0x00, 0x00, 0x00, 0x0A};

// A valid parameter value for each command name.
const std::pair<std::string_view, std::string_view> kValidParams[] = {
    {"读建筑消防设施系统状态", R"({"systems":[{"systemType":1,"systemAddress":2}]})"},
    {"读建筑消防设施系统部件状态", R"({"components":[{"systemType":1,"systemAddress":2,"componentAddress":"0a0b0c0d"}]})"},
    {"读建筑消防设施部件模拟量值", R"({"components":[{"systemType":1,"systemAddress":2,"componentAddress":"0a0b0c0d"}]})"},
    {"读建筑消防设施操作信息记录", R"({"systemType":1,"systemAddress":2,"entries":10,"startTime":"2024-01-02 03:04:05"})"},
    {"读建筑消防设施软件版本", R"({"systemType":1,"systemAddress":2})"},
    {"读建筑消防设施系统配置情况", R"({"systems":[{"systemType":1,"systemAddress":2}]})"},
    {"读建筑消防设施部件配置情况", R"({"components":[{"systemType":1,"systemAddress":2,"componentAddress":"0a0b0c0d"}]})"},
    {"读建筑消防设施系统时间", R"({"systemType":1,"systemAddress":2})"},
    {"读用户信息传输装置运行状态", "null"},
    {"读用户信息传输装置操作信息记录", R"({"entries":5,"startTime":"2024-01-02 03:04:05"})"},
    {"读用户信息传输装置软件版本", "null"},
    {"读用户信息传输装置配置情况", "null"},
    {"读用户信息传输装置系统时间", "null"},
    {"初始化用户信息传输装置", "null"},
    {"同步用户信息传输装置时间", "null"},
    {"查岗命令", R"({"timeout":10})"},
};

// Holds the fixed clock and the one way these tests build a command.
class CommandsTest : public testing::Test {
 protected:
  // The sequence number 0x1234 has two different bytes, so a swapped byte order would be noticed.
  // The minor version is always 3; only the major version can be chosen by a test.
  base::Result<protocol::PDU> build(std::string_view name, std::string_view params, uint8_t major = 1) {
    auto v = base::json::Parse(params);
    // Bad JSON in a case is a mistake in the test table: it is reported here, and the build goes
    // on with a null value instead of dereferencing an empty result.
    EXPECT_TRUE(v.has_value()) << params;
    return NewCommandPDU(name, 0x1234, major, 3, kCentre, kDevice, v ? *v : base::json::Value(), clock_);
  }

  // Has to be declared before clock_, which is initialised from it.
  const base::Time now_ = base::MakeLocalTime({2024, 3, 5, 8, 9, 10});
  // A quarter of a second past now_, so a frame stamped exactly now_ proves that the fraction was
  // dropped.
  base::ManualClock clock_{now_ + std::chrono::milliseconds(250)};
};

// n system references (or component references) as a parameter value.
std::string systems(size_t n) {
  std::string s = R"({"systems":[)";
  // Addresses count up from 0 and wrap at 256 to stay within a byte. Three systems therefore
  // encode as 01 00 01 01 01 02. With n = 0 the list is empty but the JSON is still valid.
  for (size_t i = 0; i < n; ++i) s += fmt::format(R"({}{{"systemType":1,"systemAddress":{}}})", i ? "," : "", i % 256);
  return s + "]}";
}

// Every entry gets the same address text, so passing a bad one makes all n entries invalid at
// once.
std::string components(size_t n, std::string_view address = "0a0b0c0d") {
  std::string s = R"({"components":[)";
  for (size_t i = 0; i < n; ++i) {
    s += fmt::format(R"({}{{"systemType":1,"systemAddress":2,"componentAddress":"{}"}})", i ? "," : "", address);
  }
  return s + "]}";
}

// Covers the data unit types with the exact object bytes expected, then checks the control unit
// fields that are the same for each case.
TEST_F(CommandsTest, FramesCarryTheCommandsObjects) {
  struct Case {
    std::string_view name;
    std::string params;
    protocol::Command command;
    int type;
    int entries;
    // Lower-case hex of the information objects alone, without type, count or control unit.
    std::string data;
  };
  // Some rows pin down lenient reading: the key "Systems" matches despite its capital, the unknown
  // key "other" is ignored, and 257 and -1 shrink to 01 and ff. The start time "2024-12-31
  // 9:08:07.125" is accepted with a one-digit hour and loses its fraction, giving 66 (102 records)
  // and then 07 08 09 1f 0c 18. Commands without parameters get arbitrary JSON to show that it is
  // ignored. One row takes its parameters from kValidParams[3], so that table's order matters
  // here.
  const Case cases[] = {
      {"读建筑消防设施系统状态", R"({"systems":[{"systemType":1,"systemAddress":2},{"systemType":10,"systemAddress":0}]})",
       protocol::CommandRequest, 61, 2, "01020a00"},
      {"读建筑消防设施系统状态", R"({"Systems":[{"systemType":257,"systemAddress":-1}],"other":"x"})",
       protocol::CommandRequest, 61, 1, "01ff"},
      {"读建筑消防设施系统部件状态",
       R"({"components":[{"systemType":1,"systemAddress":2,"componentAddress":" 0a0B0c0D "},)"
       R"({"systemType":10,"systemAddress":3,"componentAddress":"FFFFFFFF"}]})",
       protocol::CommandRequest, 62, 2, "01020a0b0c0d0a03ffffffff"},
      {"读建筑消防设施部件模拟量值", components(1), protocol::CommandRequest, 63, 1, "01020a0b0c0d"},
      {"读建筑消防设施操作信息记录", std::string(kValidParams[3].second), protocol::CommandRequest, 64, 1,
       "01020a050403020118"},
      {"读建筑消防设施软件版本", R"({"systemType":1,"systemAddress":2})", protocol::CommandRequest, 65, 1, "0102"},
      {"读建筑消防设施系统配置情况", systems(3), protocol::CommandRequest, 66, 3, "010001010102"},
      {"读建筑消防设施部件配置情况", components(1), protocol::CommandRequest, 67, 1, "01020a0b0c0d"},
      {"读建筑消防设施系统时间", R"({"systemType":257,"systemAddress":-1})", protocol::CommandRequest, 68, 1, "01ff"},
      {"读用户信息传输装置运行状态", "null", protocol::CommandRequest, 81, 1, "00"},
      {"读用户信息传输装置操作信息记录", R"({"entries":102,"startTime":"2024-12-31 9:08:07.125"})",
       protocol::CommandRequest, 84, 1, "660708091f0c18"},
      {"读用户信息传输装置软件版本", R"("anything")", protocol::CommandRequest, 85, 1, "00"},
      {"读用户信息传输装置配置情况", "[1,2]", protocol::CommandRequest, 86, 1, "00"},
      {"读用户信息传输装置系统时间", "null", protocol::CommandRequest, 88, 1, "00"},
      {"初始化用户信息传输装置", R"({"x":1})", protocol::CommandControl, 89, 1, "00"},
      // The time to set travels as the object, equal to the control unit's time stamp.
      {"同步用户信息传输装置时间", "null", protocol::CommandControl, 90, 1, "0a0908050318"},
      {"查岗命令", R"({"timeout":10})", protocol::CommandControl, 91, 1, "0a"},
      {"查岗命令", R"({"timeout":300})", protocol::CommandControl, 91, 1, "2c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, c.params));
    auto pdu = build(c.name, c.params);
    // The checks below dereference the result, so a failed build has to end the test here; later
    // cases are then not run.
    ASSERT_TRUE(pdu.has_value()) << pdu.error().message();
    EXPECT_EQ(pdu->Control.Command, c.command);
    EXPECT_EQ(pdu->Data.Identifier, c.type);
    EXPECT_EQ(pdu->Data.Entries, c.entries);
    EXPECT_EQ(base::HexEncode(pdu->Data.Data), c.data);
    EXPECT_EQ(pdu->Control.Seq, 0x1234);
    EXPECT_EQ(pdu->Control.MajorVersion, 1);
    EXPECT_EQ(pdu->Control.SubVersion, 3);
    EXPECT_EQ(pdu->Control.SourceAddress, "0106090a1013");
    EXPECT_EQ(pdu->Control.TargetAddress, "10000000000a");
    EXPECT_EQ(pdu->Control.Time, now_);
    // Two hex digits stand for one byte: the data "0102" adds 2 bytes to the fixed 32, making a
    // frame of 34.
    EXPECT_EQ(pdu->Raw.size(), 32 + c.data.size() / 2);
  }
}

// Every frame reads back as it was built, with a sound checksum.
TEST_F(CommandsTest, EveryCommandFrameParsesBack) {
  for (const auto& [name, params] : kValidParams) {
    SCOPED_TRACE(name);
    auto pdu = build(name, params);
    ASSERT_TRUE(pdu.has_value()) << pdu.error().message();
    // Parses the raw bytes rather than the struct, so the comparisons below cover what would
    // actually be sent.
    auto parsed = protocol::Unmarshal(pdu->Raw, clock_);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_TRUE(parsed->CheckPass());
    EXPECT_EQ(parsed->Control, pdu->Control);
    EXPECT_EQ(parsed->Data, pdu->Data);
  }
}

// Tries each list command at both edges of its range: 0, 1, the maximum and one more. For the
// system configuration command that means 0, 1, 3 and 4 systems.
TEST_F(CommandsTest, ObjectCountLimits) {
  struct Case {
    std::string_view name;
    std::string (*params)(size_t);
    size_t max;
  };
  // A pointer to `components` would have two parameters, as default arguments are not part of a
  // function's type. This lambda captures nothing, so it converts to the one-parameter pointer in
  // Case.
  auto comps = [](size_t n) { return components(n); };
  const Case cases[] = {
      {"读建筑消防设施系统状态", systems, 102},
      {"读建筑消防设施系统配置情况", systems, 3},
      {"读建筑消防设施系统部件状态", comps, 22},
      {"读建筑消防设施部件模拟量值", comps, 63},
      {"读建筑消防设施部件配置情况", comps, 26},
  };
  for (const Case& c : cases) {
    const std::string want = fmt::format("命令参数配置不正确, 信息对象数目必须在 1-{} 之间", c.max);
    for (size_t n : {size_t{0}, size_t{1}, c.max, c.max + 1}) {
      SCOPED_TRACE(fmt::format("{} with {}", c.name, n));
      auto pdu = build(c.name, c.params(n));
      if (n >= 1 && n <= c.max) {
        ASSERT_TRUE(pdu.has_value()) << pdu.error().message();
        EXPECT_EQ(pdu->Data.Entries, static_cast<int>(n));
      } else {
        ASSERT_FALSE(pdu.has_value());
        EXPECT_EQ(pdu.error().message(), want);
      }
    }
  }
}

// Each case must fail with exactly the given message, which also fixes which check speaks first
// when several could fail.
TEST_F(CommandsTest, Refusals) {
  const std::string kEntries = "命令参数配置不正确, 信息对象数目必须在 1-102 之间";
  struct Case {
    std::string_view name;
    std::string params;
    std::string want;
  };
  // "查岗" is only the beginning of a known name and is refused, since names must match whole. A
  // null list reads as an empty one, so it fails the count and not the shape. The "<10>" row shows
  // that angle brackets are escaped when the value is quoted. Entries 0 and 103 lie just outside
  // 1-102. 2023-02-29 has the right format but is no real day, so it gets a different reason from
  // the malformed times.
  const Case cases[] = {
      {"查岗", R"({"timeout":10})", "不支持的命令: 查岗"},
      {"读用户信息传输装置时钟", "null", "不支持的命令: 读用户信息传输装置时钟"},
      {"", "null", "不支持的命令: "},
      {"读建筑消防设施系统状态", R"({"systems":[{"systemType":"1","systemAddress":2}]})",
       R"(命令参数配置不正确, {"systems":[{"systemType":"1","systemAddress":2}]})"},
      {"读建筑消防设施系统状态", "null", "命令参数配置不正确, <nil>"},
      {"读建筑消防设施系统状态", R"({"systems":null})", "命令参数配置不正确, 信息对象数目必须在 1-102 之间"},
      {"读建筑消防设施软件版本", R"({"systemType":1.5})", R"(命令参数配置不正确, {"systemType":1.5})"},
      {"读建筑消防设施系统时间", "[]", "命令参数配置不正确, []"},
      {"查岗命令", "5", "命令参数配置不正确, 5"},
      {"查岗命令", R"({"timeout":"<10>"})", R"(命令参数配置不正确, {"timeout":"\u003c10\u003e"})"},
      {"读建筑消防设施部件模拟量值", components(1, "10,11,12,13"),
       "无效的部件地址 '10,11,12,13', 不是个有效的 hex 字符串"},
      {"读建筑消防设施部件配置情况",
       R"({"components":[{"componentAddress":"0a0b0c0d"},{"componentAddress":" 0a0b0c "}]})",
       "无效的部件地址 ' 0a0b0c ', 必须为长度为 4 个 hex 字节的字符串"},
      // The count is checked before any address.
      {"读建筑消防设施系统部件状态", components(23, "bad"), "命令参数配置不正确, 信息对象数目必须在 1-22 之间"},
      {"读建筑消防设施操作信息记录", R"({"entries":0,"startTime":"2024-01-02 03:04:05"})", kEntries},
      {"读建筑消防设施操作信息记录", R"({"entries":103,"startTime":"2024-01-02 03:04:05"})", kEntries},
      {"读用户信息传输装置操作信息记录", R"({"entries":-1,"startTime":"2024-01-02 03:04:05"})", kEntries},
      {"读用户信息传输装置操作信息记录", R"({"entries":1,"startTime":"2024-01-02 03:04"})",
       "命令参数配置不正确, 无效的开始时间 '2024-01-02 03:04', 格式必须为 YYYY-MM-DD HH:MM:SS"},
      {"读建筑消防设施操作信息记录", R"({"entries":1,"startTime":"2024-01-02T03:04:05"})",
       "命令参数配置不正确, 无效的开始时间 '2024-01-02T03:04:05', 格式必须为 YYYY-MM-DD HH:MM:SS"},
      {"读建筑消防设施操作信息记录", R"({"entries":1,"startTime":"2023-02-29 03:04:05"})",
       "命令参数配置不正确, 无效的开始时间 '2023-02-29 03:04:05', 日期超出范围"},
      {"读用户信息传输装置操作信息记录", R"({"entries":1})",
       "命令参数配置不正确, 无效的开始时间 '', 格式必须为 YYYY-MM-DD HH:MM:SS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, c.params));
    auto pdu = build(c.name, c.params);
    ASSERT_FALSE(pdu.has_value());
    EXPECT_EQ(pdu.error().message(), c.want);
  }
}

// The major version is left to the frame builder, so version 2 must give the same message for each
// command even though its parameters are valid.
TEST_F(CommandsTest, VersionsTheFrameBuilderRefusesFailEveryCommand) {
  for (const auto& [name, params] : kValidParams) {
    SCOPED_TRACE(name);
    auto pdu = build(name, params, 2);
    ASSERT_FALSE(pdu.has_value());
    EXPECT_EQ(pdu.error().message(), "无效的主版本号 2, 主版本号必须为 1");
    // Major version 0 is accepted; only the success of the build is checked here, not the version
    // written.
    EXPECT_TRUE(build(name, params, 0).has_value());
  }
}

// Spaces and tabs around the digits are ignored when decoding but kept in the quoted error. Seven
// digits, commas and the letter g fail as hex, while three or five whole bytes fail on length.
TEST(DecodeComponentAddressTest, Forms) {
  struct Case {
    std::string_view in;
    std::string want;  // hex bytes, or the error
  };
  const Case cases[] = {
      {"0a0B0c0D", "0a0b0c0d"},
      {" 0a0B0c0D\t", "0a0b0c0d"},
      {"0a0b0c", "无效的部件地址 '0a0b0c', 必须为长度为 4 个 hex 字节的字符串"},
      {"0a0b0c0d0e", "无效的部件地址 '0a0b0c0d0e', 必须为长度为 4 个 hex 字节的字符串"},
      {"", "无效的部件地址 '', 必须为长度为 4 个 hex 字节的字符串"},
      {"10,11,12,13", "无效的部件地址 '10,11,12,13', 不是个有效的 hex 字符串"},
      {" 0a0b0c0 ", "无效的部件地址 ' 0a0b0c0 ', 不是个有效的 hex 字符串"},
      {"0a0b0c0g", "无效的部件地址 '0a0b0c0g', 不是个有效的 hex 字符串"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = decodeComponentAddress(c.in);
    // One comparison serves both outcomes, as `want` holds either the bytes or the message.
    // HexEncode writes lower case, so "0a0B0c0D" is expected back as "0a0b0c0d".
    EXPECT_EQ(got ? base::HexEncode(*got) : got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace service
