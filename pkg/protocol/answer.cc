/*
 * Turns one parsed frame into an action and, where one is due, an answer frame. The checksum is
 * tested before anything else is looked at, then the command selects the path. Confirmations,
 * denials and other commands return early, so BuildAnswer runs only for data and response frames.
 */
#include "pkg/protocol/answer.h"

#include "pkg/protocol/encoder.h"

namespace protocol {

FrameAnswer AnswerFrame(const PDU& received, const DataUnitDecoders& decoders, const base::Clock& clock) {
  FrameAnswer out;
  if (!received.CheckPass()) {
    out.Action = FrameAction::kBadChecksum;
    return out;
  }
  // Set on each path that reaches BuildAnswer.
  Command reply;
  switch (received.Control.Command) {
    case CommandSendData:
    case CommandResponse:
      // Tests the declared length: L = 1 still goes to the decoders.
      if (received.Control.DataLength == 0) {
        out.Action = FrameAction::kHeartbeat;
        reply = CommandConfirm;
        break;
      }
      if (auto entries = decoders.Decode(received)) {
        out.Action = FrameAction::kConfirm;
        out.Entries = std::move(entries).value();
        reply = CommandConfirm;
      } else {
        out.Action = FrameAction::kDeny;
        out.DecodeError = entries.error();
        reply = CommandDeny;
      }
      break;
    case CommandConfirm:
      out.Action = FrameAction::kConfirmed;
      return out;
    case CommandDeny:
      out.Action = FrameAction::kDenied;
      return out;
    default:
      out.Action = FrameAction::kNone;
      return out;
  }
  auto answer = BuildAnswer(received, reply, clock);
  if (answer) {
    out.Answer = std::move(answer).value();
  } else {
    out.AnswerError = base::Wrapf(answer.error(), "BUG: 构建响应数据包失败, {}", answer.error());
  }
  return out;
}

}  // namespace protocol
