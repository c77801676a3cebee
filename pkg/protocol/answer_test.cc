/*
 * Feeds hand-built frames through Unmarshal and AnswerFrame and checks the chosen action, the
 * decoded entries and the answer's bytes. A table covers the commands, the decode failures and the
 * short frames; two further tests pin the exact bytes of a heartbeat answer and the echo of the
 * received version. All of them use the test clock, so the time in an answer can be compared
 * exactly.
 */
#include "pkg/protocol/answer.h"

#include <gtest/gtest.h>

#include "pkg/base/hex.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/test_frames.h"
#include "pkg/protocol/test_units.h"

namespace protocol {
namespace {

using testing_frames::Frame;
using testing_frames::FrameSpec;
using test_units::Cat;
using test_units::Clock;
using test_units::Stamp;

PDU Parse(const std::vector<uint8_t>& bytes) {
  auto r = Unmarshal(std::span<const uint8_t>(bytes), Clock());
  // A non-fatal check, since gtest's ASSERT macros need a function returning void. After a failed
  // parse the caller goes on with an empty PDU.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() ? std::move(r).value() : PDU{};
}

// A frame declaring L = 0 or 1 (the test frame helper always writes type and count).
std::vector<uint8_t> ShortFrame(uint8_t command, size_t l) {
  FrameSpec s;
  s.command = command;
  auto f = Frame(s);  // L = 2: ... L(2) command type count checksum ##
  // L follows 2 start bytes, 2 of sequence number, 2 of version, 6 of time and 12 of addresses:
  // 24.
  const size_t lOffset = 24;
  // Removes 2 - l bytes starting at the type. With l = 0 both type and count go; with l = 1 only
  // the type byte goes and the count byte is left as the whole data unit.
  f.erase(f.begin() + 27, f.begin() + 27 + (2 - static_cast<long>(l)));
  f[lOffset] = static_cast<uint8_t>(l);
  uint8_t sum = 0;
  // The sum runs from the sequence number to the last byte before the checksum, modulo 256. For l
  // = 0 the frame has 30 bytes, so offsets 2 to 26 are added and the result goes to offset 27.
  for (size_t i = 2; i + 3 < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
  f[f.size() - 3] = sum;
  return f;
}

// One object of ten bytes, four of data and six of time stamp. Removing the last byte gives the
// "expected 10, got 9" denial in the table.
const std::vector<uint8_t> kSystemState = Cat({{1, 0, 1, 0}, Stamp(2026, 3, 5, 8, 9, 10)});

TEST(AnswerFrameTest, ActionsAndAnswers) {
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    FrameAction action;
    size_t entries;
    std::string decodeError;
    int answerCommand;  // 0: no answer
    int answerType;
  };
  FrameSpec data;
  data.seq = 0x1234;
  data.type = 1;
  data.count = 1;
  data.data = kSystemState;
  FrameSpec response = data;
  response.command = 5;
  FrameSpec unsupported = data;
  unsupported.type = 7;
  FrameSpec undecodable = data;
  undecodable.data.pop_back();
  FrameSpec typeZero;
  // Type and count keep their defaults, so this frame has L = 2 and must be denied, unlike a
  // heartbeat with L = 0.
  typeZero.command = 2;
  FrameSpec badChecksum = data;
  auto bad = Frame(badChecksum);
  // Changes the checksum alone. The frame must still parse, because the mismatch is reported by
  // CheckPass and not as an Unmarshal error.
  bad[bad.size() - 3] ^= 0x01;
  // The data unit stays decodable, so the command alone decides the outcome of these cases.
  auto command = [&](uint8_t c) {
    FrameSpec s = data;
    s.command = c;
    return Frame(s);
  };
  const std::vector<Case> cases = {
      {"data frame decoded", Frame(data), FrameAction::kConfirm, 1, "", 3, 1},
      {"response frame decoded", Frame(response), FrameAction::kConfirm, 1, "", 3, 1},
      {"type without decoder", Frame(unsupported), FrameAction::kDeny, 0,
       "不支持的数据单元类型 上传建筑消防设施部件配置情况", 6, 7},
      {"data one byte short", Frame(undecodable), FrameAction::kDeny, 0,
       "应用数据单元校验: 应用数据长度不匹配, 信息对象数目为 1, 期望的数据长度为 10, 实际数据长度为 9", 6, 1},
      {"heartbeat: data frame with L = 0", ShortFrame(2, 0), FrameAction::kHeartbeat, 0, "", 3, 0},
      {"heartbeat: response frame with L = 0", ShortFrame(5, 0), FrameAction::kHeartbeat, 0, "", 3, 0},
      {"L = 1 is not a heartbeat", ShortFrame(2, 1), FrameAction::kDeny, 0, "不支持的数据单元类型 预留", 6, 0},
      {"L = 2 with type 0", Frame(typeZero), FrameAction::kDeny, 0, "不支持的数据单元类型 预留", 6, 0},
      {"wrong checksum", bad, FrameAction::kBadChecksum, 0, "", 0, 0},
      {"device confirms", command(3), FrameAction::kConfirmed, 0, "", 0, 0},
      {"device denies", command(6), FrameAction::kDenied, 0, "", 0, 0},
      {"control command", command(1), FrameAction::kNone, 0, "", 0, 0},
      {"request", command(4), FrameAction::kNone, 0, "", 0, 0},
      {"unknown command", command(9), FrameAction::kNone, 0, "", 0, 0},
      {"heartbeat-sized confirm is only logged", ShortFrame(3, 0), FrameAction::kConfirmed, 0, "", 0, 0},
  };
  auto decoders = NewDataUnitDecoders(nullptr, Clock());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PDU received = Parse(c.frame);
    FrameAnswer a = AnswerFrame(received, *decoders, Clock());
    EXPECT_EQ(a.Action, c.action);
    EXPECT_EQ(a.Entries.size(), c.entries);
    // Cases other than a denial expect an empty message, which shows that DecodeError was left
    // untouched.
    EXPECT_EQ(a.DecodeError.message(), c.decodeError);
    EXPECT_TRUE(a.AnswerError.ok()) << a.AnswerError.message();
    if (c.answerCommand == 0) {
      EXPECT_FALSE(a.Answer.has_value());
      continue;
    }
    ASSERT_TRUE(a.Answer.has_value());
    // Read the answer back as a device would.
    PDU answer = Parse(a.Answer->Raw.ToVector());
    // 24 bytes up to the addresses, then L (2), command (1), type and count (2), checksum (1) and
    // end mark (2) make 32.
    EXPECT_EQ(answer.Raw.size(), 32u);
    EXPECT_TRUE(answer.CheckPass());
    EXPECT_EQ(answer.Control.Command, c.answerCommand);
    EXPECT_EQ(answer.Control.Seq, received.Control.Seq);
    EXPECT_EQ(answer.Control.MajorVersion, received.Control.MajorVersion);
    EXPECT_EQ(answer.Control.SourceAddress, received.Control.TargetAddress);
    EXPECT_EQ(answer.Control.TargetAddress, received.Control.SourceAddress);
    EXPECT_EQ(answer.Control.Time, Clock().Now());
    EXPECT_EQ(answer.Data.Identifier, c.answerType);
    EXPECT_EQ(answer.Data.Entries, 0);
  }
}

TEST(AnswerFrameTest, HeartbeatAnswerBytes) {
  FrameSpec s;
  s.seq = 7;
  s.source = {0x10, 0, 0, 0, 0, 0x0A};
  s.target = {1, 2, 3, 4, 5, 6};
  auto f = ShortFrame(2, 0);
  // ShortFrame takes only a command and a length, so the source (offset 12), the target (18) and
  // the low byte of the sequence number (2) are written into the finished frame.
  std::copy(s.source.begin(), s.source.end(), f.begin() + 12);
  std::copy(s.target.begin(), s.target.end(), f.begin() + 18);
  f[2] = 7;
  // The patched bytes lie inside the summed range, so without a new checksum the result would be
  // kBadChecksum.
  uint8_t sum = 0;
  for (size_t i = 2; i + 3 < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
  f[f.size() - 3] = sum;
  auto decoders = NewDataUnitDecoders(nullptr, Clock());
  FrameAnswer a = AnswerFrame(Parse(f), *decoders, Clock());
  ASSERT_EQ(a.Action, FrameAction::kHeartbeat);
  // The expected checksum 7d is 125: 7 for the sequence number, 1 for the version, 65 for the
  // time, 21 and 26 for the addresses, 2 for the length and 3 for the command.
  ASSERT_TRUE(a.Answer.has_value());
  // Seq 7, version 1.0, 2026-12-15 12:00:00, source and target swapped, L = 2, confirm, type 0, count 0.
  EXPECT_EQ(base::HexEncode(a.Answer->Raw.span()),
            "4040" "0700" "0100" "00000c0f0c1a" "010203040506" "10000000000a" "0200" "03" "0000" "7d" "2323");
}

// A device of a later protocol version is answered in its own version, so it stops resending: the
// major-version rule binds only the frames the centre originates.
TEST(AnswerFrameTest, AnAnswerEchoesAnyVersion) {
  for (uint8_t major : {2, 255}) {
    // The cast makes the trace show a number; a uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(major));
    FrameSpec s;
    s.major = major;
    s.type = 1;
    s.count = 1;
    s.data = kSystemState;
    auto decoders = NewDataUnitDecoders(nullptr, Clock());
    FrameAnswer a = AnswerFrame(Parse(Frame(s)), *decoders, Clock());
    EXPECT_EQ(a.Action, FrameAction::kConfirm);
    EXPECT_EQ(a.Entries.size(), 1u);
    ASSERT_TRUE(a.Answer.has_value()) << a.AnswerError.message();
    EXPECT_EQ(a.Answer->Control.MajorVersion, major);
    // The major version is byte 4 of the frame, after the start mark and the sequence number.
    EXPECT_EQ(a.Answer->Raw.span()[4], major);
    EXPECT_EQ(a.Answer->Control.Command, CommandConfirm);
  }
}

}  // namespace
}  // namespace protocol
