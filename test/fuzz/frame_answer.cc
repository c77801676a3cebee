// One received frame as the connection handles it: Unmarshal, then the answer decision (decode and answer
// frame), then the entries' values as the mapping reads them. And a round trip: a frame that parses and is
// rebuilt with the frame builder parses again to the same fields.
//
// Input: the frame, from its "@@" to its "##".
//
// Checked:
//   - a frame that gets a confirmation or a denial gets an answer frame, whatever version it carries; the
//     answer parses, passes its checksum, echoes the serial number, versions and data unit type, swaps
//     the addresses and carries no objects;
//   - a parsed frame with major version 0 or 1 and a data unit is rebuilt by the builder, and the rebuilt
//     frame parses to the same control unit and data unit; a time stamp out of range (normalised by the
//     parser, possibly into another century) may change once, and is stable from then on.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "pkg/base/hex.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/answer.h"
#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/decoder.h"
#include "pkg/protocol/encoder.h"
#include "test/fuzz/check.h"

namespace {

const base::ManualClock& Clock() {
  static const base::ManualClock clock(base::MakeLocalTime({2026, 12, 15, 12, 0, 0}));
  return clock;
}

const protocol::DataUnitDecoders& Decoders() {
  static const std::shared_ptr<protocol::DataUnitDecoders> decoders = protocol::NewDataUnitDecoders({}, Clock());
  return *decoders;
}

void CheckAnswer(const protocol::PDU& received, const protocol::FrameAnswer& a) {
  const bool answered = a.Action == protocol::FrameAction::kConfirm || a.Action == protocol::FrameAction::kHeartbeat ||
                        a.Action == protocol::FrameAction::kDeny;
  if (!answered) {
    FUZZ_CHECK(!a.Answer, "an answer for a frame that gets none");
    return;
  }
  FUZZ_CHECK(a.Answer.has_value(), "no answer to a frame of major version %d: %s", received.Control.MajorVersion,
             a.AnswerError.message().c_str());
  auto again = protocol::Unmarshal(a.Answer->Raw, Clock());
  FUZZ_CHECK(again.has_value(), "the answer does not parse: %s", again.error().message().c_str());
  const protocol::ControlPDU& c = again->Control;
  FUZZ_CHECK(again->CheckPass(), "the answer's checksum is wrong");
  FUZZ_CHECK(a.Answer->Raw.size() == 32, "an answer of %zu bytes", a.Answer->Raw.size());
  FUZZ_CHECK(c.Seq == received.Control.Seq, "answer serial %d for %d", c.Seq, received.Control.Seq);
  FUZZ_CHECK(c.MajorVersion == received.Control.MajorVersion && c.SubVersion == received.Control.SubVersion,
             "answer version %d.%d for %d.%d", c.MajorVersion, c.SubVersion, received.Control.MajorVersion,
             received.Control.SubVersion);
  FUZZ_CHECK(c.SourceAddress == received.Control.TargetAddress && c.TargetAddress == received.Control.SourceAddress,
             "answer addresses not swapped");
  const protocol::Command want =
      a.Action == protocol::FrameAction::kDeny ? protocol::CommandDeny : protocol::CommandConfirm;
  FUZZ_CHECK(c.Command == want, "answer command %d", static_cast<int>(c.Command));
  FUZZ_CHECK(again->Data.Identifier == received.Data.Identifier && again->Data.Entries == 0,
             "answer data unit %d with %d objects", static_cast<int>(again->Data.Identifier), again->Data.Entries);
}

// Whether the frame's time stamp names a real local date-time of the clock's century; a stamp out of
// range is normalised by the parser (month 13 is January of the next year), so its time need not come
// back from the two-digit year the builder writes.
bool StampInRange(const protocol::PDU& p) {
  const uint8_t* t = p.Raw.span().data() + 6;  // start mark 2, serial number 2, versions 2
  const int second = t[0], minute = t[1], hour = t[2], day = t[3], month = t[4], year = 2000 + t[5];
  return t[5] < 100 && second < 60 && minute < 60 && hour < 24 && month >= 1 && month <= 12 && day >= 1 &&
         day <= base::DaysInMonth(year, month);
}

// The frame `p` rebuilt with the builder, parsed again.
protocol::PDU Rebuild(const protocol::PDU& p) {
  protocol::Builder b(Clock());
  b.Control()
      .Seq(p.Control.Seq)
      .Version(p.Control.MajorVersion, p.Control.SubVersion)
      .SourceAddress(p.Control.SourceAddress)
      .TargetAddress(p.Control.TargetAddress)
      .Time(p.Control.Time)
      .Command(p.Control.Command)
      .Build()
      .AppData()
      .DataUnitIdentifier(p.Data.Identifier)
      .Entries(p.Data.Entries)
      .Data(p.Data.Data.span())
      .Build();
  auto built = b.Build();
  FUZZ_CHECK(built.has_value(), "a parsed frame is not rebuilt: %s", built.error().message().c_str());
  auto again = protocol::Unmarshal(built->Raw, Clock());
  FUZZ_CHECK(again.has_value(), "a rebuilt frame does not parse: %s", again.error().message().c_str());
  FUZZ_CHECK(again->CheckPass(), "a rebuilt frame fails its checksum");
  return std::move(again).value();
}

void CheckRoundTrip(const protocol::PDU& p) {
  if (p.Control.MajorVersion > 1 || p.Control.DataLength < 2) return;  // the builder writes neither
  const protocol::PDU again = Rebuild(p);
  protocol::ControlPDU want = p.Control;
  if (!StampInRange(p)) want.Time = again.Control.Time;
  FUZZ_CHECK(again.Control == want, "control unit differs after the round trip: time %s -> %s",
             base::FormatDateTime(p.Control.Time).c_str(), base::FormatDateTime(again.Control.Time).c_str());
  FUZZ_CHECK(again.Data == p.Data, "data unit differs after the round trip");
  // Once normalised, a time stamp stays as it is.
  if (!StampInRange(p)) {
    const protocol::PDU third = Rebuild(again);
    FUZZ_CHECK(third.Control == again.Control, "a normalised time stamp changes again: %s -> %s",
               base::FormatDateTime(again.Control.Time).c_str(), base::FormatDateTime(third.Control.Time).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = protocol::Unmarshal(std::span<const uint8_t>(data, size), Clock());
  if (!parsed) return 0;
  const protocol::PDU& pdu = *parsed;
  FUZZ_CHECK(pdu.Raw.size() == size, "parsed %zu of %zu bytes", pdu.Raw.size(), size);

  protocol::FrameAnswer a = protocol::AnswerFrame(pdu, Decoders(), Clock());
  CheckAnswer(pdu, a);
  for (const auto& e : a.Entries) {
    (void)e->Identifier();
    (void)e->Kind();
    (void)e->Fields();
  }
  CheckRoundTrip(pdu);
  return 0;
}
