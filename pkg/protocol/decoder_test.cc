/*
 * Tests Unmarshal on frames from the testing_frames helper and on frames laid out by hand where
 * the declared length has to be unusual. The cases cover the exact error texts, the position and
 * byte order of every control field, the separation of checksum mismatch from parse failure, and
 * the sharing of one buffer between copies.
 */
#include "pkg/protocol/decoder.h"

#include <gtest/gtest.h>

#include "pkg/base/hex.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/test_frames.h"

namespace protocol {
namespace {

TEST(UnmarshalTest, Errors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::string err;
  };
  // Two data bytes plus type and count give L = 4 and a frame of 34 bytes.
  std::vector<uint8_t> good = testing_frames::Frame({.seq = 1, .type = 2, .count = 1, .data = {1, 2}});
  // Changes one byte in a fresh copy, so the cases do not affect each other.
  auto with = [&](size_t i, uint8_t v) { auto f = good; f[i] = v; return f; };
  std::vector<uint8_t> l4(33, 0);  // declares L = 4 but is 33 bytes long
  l4[0] = l4[1] = '@';
  l4[31] = l4[32] = '#';
  // Index 24 is the low byte of the length: 2 for the start mark plus offset 22 in the control
  // unit.
  l4[24] = 4;
  // The 29-byte prefix has lost its end mark too, yet the length error is expected, which pins the
  // order of the tests.
  std::vector<Case> cases = {
      {"29 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 29),
       "无效的数据包, 数据包长度为 29, 期望的数据包长度至少为 30"},
      {"empty", {}, "无效的数据包, 数据包长度为 0, 期望的数据包长度至少为 30"},
      {"start", with(1, 'A'), "无效的数据包, 期望的数据包起始标识为 '@@', 实际数据包起始标识为 '@A'"},
      {"end", with(good.size() - 1, '$'),
       "无效的数据包, 期望的数据包结束标识为 '##', 实际数据包结束标识为 '#$'"},
      {"length", l4, "无效的数据包, 控制单元中的数据长度为 4, 期望总长度为 34, 实际数据包长度为 33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Unmarshal(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(UnmarshalTest, FieldsByteOrderAndChecksum) {
  // The stamp carries only the year 26, so a fixed clock keeps the expected century independent of
  // the day the test runs.
  base::ManualClock clock(*base::ParseDateTime("2026-12-15 11:00:00"));
  auto frame = testing_frames::Frame({.seq = 0x1234,
                                      .major = 1,
                                      .sub = 2,
                                      .time = {5, 4, 3, 2, 1, 26},
                                      .source = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
                                      .target = {0x01, 0x06, 0x09, 0x0A, 0x10, 0x13},
                                      .command = CommandSendData,
                                      .type = 2,
                                      .count = 1,
                                      .data = {9, 8, 7}});
  EXPECT_EQ(frame[2], 0x34);
  EXPECT_EQ(frame[3], 0x12);
  auto r = Unmarshal(frame, clock);
  ASSERT_TRUE(r) << r.error().message();
  const PDU& p = *r;
  EXPECT_EQ(p.Control.Seq, 0x1234);
  EXPECT_EQ(p.Control.MajorVersion, 1);
  EXPECT_EQ(p.Control.SubVersion, 2);
  EXPECT_EQ(base::FormatDateTime(p.Control.Time), "2026-01-02 03:04:05");
  EXPECT_EQ(p.Control.SourceAddress, "0a0b0c0d0e0f");
  EXPECT_EQ(p.Control.TargetAddress, "0106090a1013");
  // Three data bytes plus the type and the count.
  EXPECT_EQ(p.Control.DataLength, 5);
  EXPECT_EQ(p.Control.Command, CommandSendData);
  EXPECT_EQ(p.Data.Identifier, 2);
  EXPECT_EQ(p.Data.Entries, 1);
  EXPECT_EQ(p.Data.Data.ToVector(), (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(p.Raw.ToVector(), frame);
  EXPECT_TRUE(p.CheckPass());
  EXPECT_EQ(p.Checksum, frame[frame.size() - 3]);

  auto bad = frame;
  // The checksum is the third byte from the end. The cast makes 255 wrap to 0, as the comparison
  // below does.
  bad[bad.size() - 3] = static_cast<uint8_t>(bad[bad.size() - 3] + 1);
  auto rb = Unmarshal(bad, clock);
  ASSERT_TRUE(rb) << "a wrong checksum is not a parse error";
  EXPECT_FALSE(rb->CheckPass());
  EXPECT_EQ(rb->Checksum, static_cast<uint8_t>(rb->GotChecksum + 1));
}

TEST(UnmarshalTest, ShortDataLengthsGiveEmptyDataUnit) {
  for (int l : {0, 1}) {
    SCOPED_TRACE(l);
    // A hand-made frame: control unit declaring L, then L bytes, checksum and end mark.
    std::vector<uint8_t> f(30 + l, 0);
    f[0] = f[1] = '@';
    f[24] = static_cast<uint8_t>(l);
    f[26] = CommandSendData;
    // A non-zero byte where the type would be: if the parser took it for one, Identifier would not
    // be 0.
    if (l == 1) f[27] = 0x55;
    uint8_t sum = 0;
    // Covers the bytes after the start mark up to the checksum, the lone data byte included, so
    // CheckPass must hold.
    for (size_t i = 2; i < f.size() - 3; ++i) sum = static_cast<uint8_t>(sum + f[i]);
    f[f.size() - 3] = sum;
    f[f.size() - 2] = f[f.size() - 1] = '#';
    auto r = Unmarshal(f);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Control.DataLength, l);
    EXPECT_EQ(r->Data.Identifier, 0);
    EXPECT_EQ(r->Data.Entries, 0);
    EXPECT_TRUE(r->Data.Data.empty());
    EXPECT_TRUE(r->CheckPass());
  }
}

TEST(UnmarshalTest, CopiesShareOneBuffer) {
  auto frame = testing_frames::Frame({.type = 1, .count = 1, .data = {1, 2, 3, 4}});
  auto r = Unmarshal(frame);
  ASSERT_TRUE(r);
  PDU copy = *r;
  // Offset 29 is the start mark, the control unit, the type and the count (2 + 25 + 1 + 1). Equal
  // addresses show that copying a PDU leaves its bytes where they are.
  EXPECT_EQ(copy.Data.Data.data(), r->Raw.data() + 29);
  EXPECT_EQ(copy.Raw.data(), r->Raw.data());
}

}  // namespace
}  // namespace protocol
