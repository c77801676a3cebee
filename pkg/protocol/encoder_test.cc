/*
 * Checks the frame builder from three sides: the error text for each rejected input, the bytes of
 * accepted frames, and the answers made from received frames. Built frames are compared with a
 * separately assembled reference and then parsed again with Unmarshal(), so writer and parser must
 * agree as well. The remaining tests cover re-attaching a control unit and the swap of addresses,
 * the echoed version and the clock time in answers.
 */
#include "pkg/protocol/encoder.h"

#include <functional>

#include <gtest/gtest.h>

#include "pkg/base/hex.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/test_frames.h"

namespace protocol {
namespace {

const std::vector<uint8_t> kCentre{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const std::vector<uint8_t> kDevice{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

// Dereferences the parse result unchecked, so `text` must be a valid date and time.
base::Time At(const char* text) { return *base::ParseDateTime(text); }

TEST(BuilderTest, ValidationErrors) {
  struct Case {
    const char* name;
    // A function, so that each chain runs inside the loop under its own trace. The root is a
    // temporary that lives to the end of the return expression, long enough for the sub-builders
    // pointing at it; the PDU is returned by value.
    std::function<base::Result<PDU>()> build;
    std::string err;
  };
  const base::Time t = At("2026-12-15 11:00:00");
  // Build() checks control, data, major version, time, source and target in that order, and each
  // case passes every check before the one it names. The "no data" case therefore needs no valid
  // data unit, but "no target" needs everything else. The wording after the address comes from the
  // helper shared by source and target, which is why the target error also speaks of a source
  // address.
  std::vector<Case> cases = {
      {"no control",
       [] { return NewBuilder().AppData().Build().Build(); }, "未定义控制单元信息"},
      {"no data",
       [&] { return NewBuilder().Control().Time(t).SourceAddress(kCentre).TargetAddress(kDevice).Build().Build(); },
       "未定义应用数据单元信息"},
      {"major 2",
       [&] { return NewBuilder().Control().Version(2, 0).Time(t).SourceAddress(kCentre).TargetAddress(kDevice)
                 .Build().AppData().Build().Build(); },
       "无效的主版本号 2, 主版本号必须为 1"},
      {"no time",
       [&] { return NewBuilder().Control().SourceAddress(kCentre).TargetAddress(kDevice).Build().AppData().Build().Build(); },
       "未设置发送时间"},
      {"short hex source",
       [&] { return NewBuilder().Control().Time(t).SourceAddress(std::string_view("0A0B0C")).TargetAddress(kDevice)
                 .Build().AppData().Build().Build(); },
       "无效的源地址 0A0B0C, 源地址长度必须为 6 个 hex 字节"},
      {"bad hex source",
       [&] { return NewBuilder().Control().Time(t).SourceAddress(std::string_view("0G")).TargetAddress(kDevice)
                 .Build().AppData().Build().Build(); },
       "无效的源地址 0G, 不是有效的 hex 字符串, encoding/hex: invalid byte: U+0047 'G'"},
      {"5-byte source",
       [&] { return NewBuilder().Control().Time(t).SourceAddress(std::vector<uint8_t>{1, 2, 3, 4, 5})
                 .TargetAddress(kDevice).Build().AppData().Build().Build(); },
       "无效的源地址 [1 2 3 4 5], 源地址长度必须为 6"},
      {"no target",
       [&] { return NewBuilder().Control().Time(t).SourceAddress(kCentre).Build().AppData().Build().Build(); },
       "无效的目标地址 <nil>, 不支持的源地址类型 <nil>, 必须为 string 或 []byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.build();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(BuilderTest, WrapsTheAddressCause) {
  auto r = NewBuilder().Control().Time(At("2026-12-15 11:00:00")).SourceAddress(std::string_view("0G"))
               .TargetAddress(kDevice).Build().AppData().Build().Build();
  ASSERT_FALSE(r);
  // The error has three levels: the rejected source address, the text that is not hex, and the
  // decoder's own complaint. Each level's message contains the one below it, and cause() must
  // reach each separately.
  EXPECT_EQ(r.error().cause().message(), "不是有效的 hex 字符串, encoding/hex: invalid byte: U+0047 'G'");
  EXPECT_EQ(r.error().cause().cause().message(), "encoding/hex: invalid byte: U+0047 'G'");
}

TEST(BuilderTest, LayoutAndRoundTrips) {
  struct Case {
    const char* name;
    uint16_t seq;
    uint8_t major, sub;
    std::string source;  // text form, any case
    uint8_t cmd, type;
    int entries;
    std::vector<uint8_t> data;
  };
  // The data of the last two cases holds 0x23 and 0x40, the characters '#' and '@' that also mark
  // a frame's end and start, so the parser must go by the length field and not search for markers.
  // The 256 objects do not fit the one-byte count. The sources mix upper and lower case.
  std::vector<Case> cases = {
      {"three data bytes", 0x1234, 1, 0, "0A0B0C0D0E0F", CommandRequest, 61, 1, {1, 2, 3}},
      {"no data, version 0", 0, 0, 0, "0a0b0c0d0e0f", CommandControl, 91, 0, {}},
      {"count 256", 65535, 1, 9, "ffffffffffff", CommandRequest, 64, 256, {0x23, 0x23, 0x40, 0x40}},
      {"2 KB of data", 7, 1, 1, "000000000000", CommandRequest, 63, 200, std::vector<uint8_t>(2000, 0x23)},
  };
  // In the reference frame below the time runs from seconds to the two-digit year, hence {35, 47,
  // 11, 15, 12, 26}.
  const base::Time t = At("2026-12-15 11:47:35");
  base::ManualClock clock(t);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewBuilder()
                 .Control().Seq(c.seq).Version(c.major, c.sub).Time(t).SourceAddress(std::string_view(c.source))
                 .TargetAddress(kDevice).Command(static_cast<Command>(c.cmd)).Build()
                 .AppData().DataUnitIdentifier(static_cast<DataUnitType>(c.type)).Entries(c.entries).Data(c.data)
                 .Build().Build();
    ASSERT_TRUE(r) << r.error().message();
    const PDU& built = *r;
    std::vector<uint8_t> src = *base::HexDecode(c.source);
    // Written byte for byte as the hand-made reference frame.
    auto want = testing_frames::Frame({.seq = c.seq, .major = c.major, .sub = c.sub,
                                       .time = {35, 47, 11, 15, 12, 26}, .source = src, .target = kDevice,
                                       .command = c.cmd, .type = c.type,
                                       .count = static_cast<uint8_t>(c.entries), .data = c.data});
    EXPECT_EQ(built.Raw.ToVector(), want);
    // 32 bytes are fixed: 27 up to and including the command, 2 for type and count, 1 for the sum
    // and 2 end markers. Three data bytes give a frame of 35 bytes with a DataLength of 5.
    EXPECT_EQ(built.Raw.size(), 32 + c.data.size());
    EXPECT_EQ(built.Control.DataLength, c.data.size() + 2);
    // The address is re-encoded from bytes, so "0A0B0C0D0E0F" and "0a0b0c0d0e0f" end up as the
    // same text.
    EXPECT_EQ(built.Control.SourceAddress, base::HexEncode(src));
    EXPECT_EQ(built.Data.Entries, c.entries);
    EXPECT_TRUE(built.CheckPass());

    auto parsed = Unmarshal(built.Raw, clock);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_TRUE(parsed->CheckPass());
    EXPECT_EQ(parsed->Control, built.Control);
    EXPECT_EQ(parsed->Data.Identifier, built.Data.Identifier);
    // The parser sees just the count byte: 256 comes back as 0, whereas the built PDU above still
    // says 256.
    EXPECT_EQ(parsed->Data.Entries, c.entries % 256);
    EXPECT_EQ(parsed->Data.Data, built.Data.Data);
  }
}

TEST(BuilderTest, LaterBuildReplacesAttachedControl) {
  auto b = NewBuilder();
  b.Control().Seq(1).Time(At("2026-12-15 11:00:00")).SourceAddress(kCentre).TargetAddress(kDevice).Build();
  // Sets nothing but the serial number. The time and addresses come with the copy of the attached
  // builder; a blank one would make Build() fail for lack of a time.
  b.Control().Seq(2).Build();  // starts from the attached builder
  b.AppData().Build();
  auto r = b.Build();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Control.Seq, 2);
}

TEST(BuildAnswerTest, SwapsAddressesAndKeepsSerialAndType) {
  base::ManualClock clock(At("2026-12-15 08:09:10"));
  // The received unit has three objects and three data bytes, so the checks for a zero count and a
  // 32-byte frame show that the answer takes over the type but not the content.
  auto frame = testing_frames::Frame({.seq = 7, .major = 1, .sub = 0,
                                      .source = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06},
                                      .target = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
                                      .command = CommandSendData, .type = 2, .count = 3, .data = {1, 2, 3}});
  auto received = Unmarshal(frame, clock);
  ASSERT_TRUE(received);
  for (Command cmd : {CommandConfirm, CommandDeny}) {
    SCOPED_TRACE(static_cast<int>(cmd));
    auto r = BuildAnswer(*received, cmd, clock);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Raw.size(), 32u);
    EXPECT_EQ(r->Control.Seq, 7);
    EXPECT_EQ(r->Control.MajorVersion, 1);
    EXPECT_EQ(r->Control.SubVersion, 0);
    EXPECT_EQ(r->Control.SourceAddress, "0a0b0c0d0e0f");
    EXPECT_EQ(r->Control.TargetAddress, "010203040506");
    EXPECT_EQ(r->Control.Command, cmd);
    // The send time must come from the clock passed in, not from the received frame.
    EXPECT_EQ(r->Control.Time, clock.Now());
    EXPECT_EQ(r->Data.Identifier, 2);
    EXPECT_EQ(r->Data.Entries, 0);
    // Byte 28 is the object count in the raw frame, checked apart from the Entries field of the
    // PDU.
    EXPECT_EQ(r->Raw[28], 0);
  }
  // An answer echoes the version the device sent, whatever it is; frames we originate keep the rule.
  auto v2 = testing_frames::Frame({.major = 2, .sub = 3, .type = 1});
  // Major version 2 is refused in ValidationErrors above; it passes here because Response() marks
  // the builder as echoing the received version.
  auto r2 = BuildAnswer(*Unmarshal(v2, clock), CommandConfirm, clock);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->Control.MajorVersion, 2);
  EXPECT_EQ(r2->Control.SubVersion, 3);
}

}  // namespace
}  // namespace protocol
