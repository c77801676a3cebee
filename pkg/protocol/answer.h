// What the system does with a received frame, and the answer frame it sends back.
#pragma once

#include <optional>

#include "pkg/base/clock.h"
#include "pkg/base/status.h"
#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/decoder.h"

namespace protocol {

enum class FrameAction {
  kBadChecksum,  // the checksum does not match: log it; no answer, the frame is otherwise ignored
  kConfirm,      // data decoded: map Entries and send Answer (a confirmation)
  kHeartbeat,    // a data or response frame without a data unit: send Answer (a confirmation) only
  kDeny,         // the data unit could not be decoded (DecodeError): send Answer (a denial)
  kConfirmed,    // the device confirmed our frame numbered Control.Seq: log it
  kDenied,       // the device denied our frame numbered Control.Seq: log it
  kNone,         // any other command: nothing to do
};

struct FrameAnswer {
  FrameAction Action = FrameAction::kNone;
  EntryList Entries;         // kConfirm only
  base::Status DecodeError;  // kDeny only
  // The frame to send for kConfirm, kHeartbeat and kDeny; empty when it could not be built, and then
  // AnswerError says why ("BUG: 构建响应数据包失败, %+v"). Decoded entries are kept in that case.
  std::optional<PDU> Answer;
  base::Status AnswerError;
};

// Decides what `received` (parsed by Unmarshal) gets. Data (command 2) and response (command 5) frames
// are decoded by `decoders` and answered with a confirmation or a denial carrying the received serial
// number, versions and data unit type, swapped addresses and the time of `clock`. Such a frame that
// declares no data unit at all (L = 0, a heartbeat) is confirmed without decoding. Pure; thread-safe.
FrameAnswer AnswerFrame(const PDU& received, const DataUnitDecoders& decoders,
                        const base::Clock& clock = base::SystemClock());

}  // namespace protocol
