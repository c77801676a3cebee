/*
 * Runs tables of entered address texts through the centre, device and component address readers
 * and compares the full result, either the canonical form or the exact error message. Hex and list
 * spellings of one address share an expected value, which pins that both forms lead to the same
 * result. The tables also record where the readers differ: blanks around the numbers of a list are
 * accepted for the centre address and refused for the other two.
 */
#include <gtest/gtest.h>

#include "internal/model/model.h"
#include "pkg/base/hex.h"

namespace model {
namespace {

TEST(GetAddressTest, CentreAddress) {
  const std::string kList = "必须为 6 个数字(0-255)组成并且以逗号分隔";
  struct Case {
    std::string in;
    std::string want;  // hex bytes, or the error
  };
  // Ten and fourteen characters give the length message, while twelve characters with a G give the
  // format message, because the length is tested first. The trailing comma and "0x1" fail as
  // numbers, not by their count.
  const Case cases[] = {
      {" 0106090A1013 ", "0106090a1013"},
      {"0106090a1013", "0106090a1013"},
      {"1,6,9,11,16,19", "0106090b1013"},
      {"1, 6, 9, 11, 16, 19", "0106090b1013"},      // blanks around the numbers
      {"\t1 ,6,9,11,16, 19\n", "0106090b1013"},
      {"0,0,0,0,0,255", "0000000000ff"},
      {"", "监控中心地址为空"},
      {" \t ", "监控中心地址为空"},
      {"0106090A10", "无效的监控中心地址 '0106090A10', 必须为 6 个 hex 字节"},
      {"0106090A101314", "无效的监控中心地址 '0106090A101314', 必须为 6 个 hex 字节"},
      {" 0106090A10G3 ", "无效的监控中心地址 '0106090A10G3', 必须为 hex 格式, 长度 12"},
      {"1,6,9,11,16", "无效的监控中心地址 '1,6,9,11,16', " + kList},
      {"1,6,9,11,16,19,20", "无效的监控中心地址 '1,6,9,11,16,19,20', " + kList},
      {"1,6,9,11,16,256", "无效的监控中心地址 '1,6,9,11,16,256', " + kList},
      {"1,6,9,11,16,", "无效的监控中心地址 '1,6,9,11,16,', " + kList},
      {"1,6,9,0x1,16,19", "无效的监控中心地址 '1,6,9,0x1,16,19', " + kList},
      {"1,6,9,-1,16,19", "无效的监控中心地址 '1,6,9,-1,16,19', " + kList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Settings{.Address = c.in}.GetAddress();
    // The bytes are written back with HexEncode in lower case, so the expected values are lower
    // case even when the input was not. Errors are compared by message only.
    EXPECT_EQ(got ? base::HexEncode(*got) : got.error().message(), c.want);
  }
}

TEST(GetDeviceAddressTest, DeviceAddress) {
  const std::string kHex = "格式不正确, 必须为 hex 格式, 长度 12";
  const std::string kList = "格式不正确, 必须为 6 个数字(0-255)组成并且以逗号分隔";
  struct Case {
    std::string in;
    std::string want;
    bool ok;
  };
  // "+16" and "-0" show that a sign is allowed as long as the value stays in range, and 300 shows
  // the upper limit. Quoted texts in the messages are the trimmed ones.
  const Case cases[] = {
      {"10000000000a", "10000000000A", true},
      {"  10000000000A\t", "10000000000A", true},
      {"16,0,0,0,0,10", "10000000000A", true},
      {" 16,0,0,0,0,10 ", "10000000000A", true},
      {"+16,0,0,0,-0,10", "10000000000A", true},
      {"", "设备 'dev-1' 的地址 '' " + kHex, false},
      {"10000000000", "设备 'dev-1' 的地址 '10000000000' " + kHex, false},
      {"10000000000g", "设备 'dev-1' 的地址 '10000000000g' " + kHex, false},
      {"16, 0,0,0,0,10", "设备 'dev-1' 的地址 '16, 0,0,0,0,10' " + kList, false},  // blanks inside: refused
      {"16,0,0,0,10", "设备 'dev-1' 的地址 '16,0,0,0,10' " + kList, false},
      {"16,0,0,0,0,300", "设备 'dev-1' 的地址 '16,0,0,0,0,300' " + kList, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [text, ok] = DeviceSettings{.DeviceAddress = c.in}.GetDeviceAddress("dev-1");
    // text carries the address or the message, so one comparison serves both outcomes and ok tells
    // which was returned.
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(GetComponentAddressTest, ComponentAddress) {
  struct Case {
    std::string in;
    std::string want;
    bool ok;
  };
  // Blank input has its own message here, unlike the device address, where it falls under the hex
  // message.
  const Case cases[] = {
      {"0a0b0c0d", "0A0B0C0D", true},
      {" 0A0B0C0D ", "0A0B0C0D", true},
      {"10,11,12,13", "0A0B0C0D", true},
      {"", "部件地址为空", false},
      {"  ", "部件地址为空", false},
      {"0a0b0c", "无效的部件地址 '0a0b0c', 必须为 hex 格式, 长度 8", false},
      {"0a0b0c0z", "无效的部件地址 '0a0b0c0z', 必须为 hex 格式, 长度 8", false},
      {"10, 11,12,13", "无效的部件地址 '10, 11,12,13', 必须为 4 个数字(0-255)组成并且以逗号分隔", false},
      {"10,11,12", "无效的部件地址 '10,11,12', 必须为 4 个数字(0-255)组成并且以逗号分隔", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Tag t;
    t.ComponentAddress = c.in;
    auto [text, ok] = t.GetComponentAddress();
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(ok, c.ok);
  }
}

}  // namespace
}  // namespace model
