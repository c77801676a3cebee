// gbtctl decode: shows what the server makes of captured frames (parse, checksum, decoded entries,
// warnings) and the answer it would send, one JSON line per frame.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/hex.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/answer.h"
#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/decoder.h"
#include "pkg/protocol/entry_json.h"
#include "tools/gbtctl/subcommand.h"

namespace gbtctl {
namespace {

using base::json::Writer;

// One object member: the key, then its value.
void Put(Writer& w, std::string_view key, uint64_t v) { w.Key(key); w.Uint(v); }
// Callers convert smaller integers explicitly, as in uint64_t{c.Seq}, because a narrower type
// would be ambiguous between the signed and unsigned overloads.
void Put(Writer& w, std::string_view key, int64_t v) { w.Key(key); w.Int(v); }
void Put(Writer& w, std::string_view key, std::string_view v) { w.Key(key); w.String(v); }

// "checksum" is the value carried in the frame and "gotChecksum" the one computed from its bytes.
// A heartbeat ending in 8e instead of 8d shows 142 and 141.
void WriteFrame(Writer& w, const protocol::PDU& p) {
  const auto& c = p.Control;
  w.BeginObject();
  Put(w, "seq", uint64_t{c.Seq});
  Put(w, "majorVersion", uint64_t{c.MajorVersion});
  Put(w, "subVersion", uint64_t{c.SubVersion});
  Put(w, "time", base::FormatDateTime(c.Time));
  Put(w, "sourceAddress", c.SourceAddress);
  Put(w, "targetAddress", c.TargetAddress);
  Put(w, "dataLength", uint64_t{c.DataLength});
  Put(w, "command", uint64_t{c.Command});
  Put(w, "checksum", uint64_t{p.Checksum});
  Put(w, "gotChecksum", uint64_t{p.GotChecksum});
  w.Key("checkPass");
  w.Bool(p.CheckPass());
  w.EndObject();
}

// What one frame came to; `error` is empty when nothing failed.
struct Outcome {
  // Empty when the text is not hex or the bytes are not a frame; Render then leaves out both
  // "frame" and "dataUnit".
  std::optional<protocol::PDU> frame;
  protocol::EntryList entries;
  // May be present together with an error: a data unit type without a decoder is still answered,
  // with a denial.
  std::optional<protocol::PDU> answer;
  std::string error;
};

// Works in stages: text to bytes, bytes to frame, frame to entries and answer. The first two
// return at once on failure; after that the frame is kept, so a later error is shown beside it.
Outcome Examine(const std::string& hexText, const protocol::DataUnitDecoders& decoders, const base::Clock& clock) {
  Outcome out;
  std::string digits;
  for (char ch : hexText) {
    // White space is dropped so that spaced-out captures can be pasted in. The cast is needed
    // because isspace is undefined for negative char values.
    if (!std::isspace(static_cast<unsigned char>(ch))) digits.push_back(ch);
  }
  auto bytes = base::HexDecode(digits);
  if (!bytes) {
    out.error = bytes.error().message();
    return out;
  }
  // The clock matters to parsing too: frames carry a two-digit year, and the century follows the
  // clock.
  auto pdu = protocol::Unmarshal(std::span<const uint8_t>(*bytes), clock);
  if (!pdu) {
    out.error = pdu.error().message();
    return out;
  }
  out.frame = *pdu;
  protocol::FrameAnswer a = protocol::AnswerFrame(*pdu, decoders, clock);
  out.entries = std::move(a.Entries);
  out.answer = std::move(a.Answer);
  // One error is reported per frame, with the checksum first, then decoding, then building the
  // answer.
  if (a.Action == protocol::FrameAction::kBadChecksum) {
    out.error = fmt::format("校验码不匹配, 期望校验码 {}, 实际为 {}", pdu->Checksum, pdu->GotChecksum);
  } else if (!a.DecodeError.ok()) {
    out.error = a.DecodeError.message();
  } else if (!a.AnswerError.ok()) {
    out.error = a.AnswerError.message();
  }
  return out;
}

// "entries" and "warnings" are written even when empty, while "answer" and "error" appear only
// when there is something to show. The member order is part of the output that the tests compare.
std::string Render(const Outcome& o, const std::vector<std::string>& warnings) {
  Writer w;
  w.BeginObject();
  if (o.frame) {
    w.Key("frame");
    WriteFrame(w, *o.frame);
    w.Key("dataUnit");
    w.BeginObject();
    Put(w, "type", uint64_t{o.frame->Data.Identifier});
    Put(w, "name", protocol::String(o.frame->Data.Identifier));
    Put(w, "entries", int64_t{o.frame->Data.Entries});
    w.EndObject();
  }
  w.Key("entries");
  protocol::WriteEntriesJSON(w, o.entries);
  w.Key("warnings");
  w.BeginArray();
  for (const auto& s : warnings) w.String(s);
  w.EndArray();
  if (o.answer) Put(w, "answer", base::HexEncode(o.answer->Raw.span()));
  if (!o.error.empty()) Put(w, "error", o.error);
  w.EndObject();
  return w.Take();
}

// An empty string counts as blank.
bool Blank(const std::string& s) {
  for (char ch : s) {
    if (!std::isspace(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// Reads the arguments in full before decoding, so --now applies to the frames on either side of
// it, and the last one given wins. Returns 2 for a bad --now, 1 if a frame had an error and 0
// otherwise.
int RunDecode(const std::vector<std::string>& args) {
  std::optional<base::Time> now;
  std::vector<std::string> frames;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (args[i] == "--now") {
      if (i + 1 == args.size()) {
        std::fprintf(stderr, "gbtctl decode: --now needs a time \"YYYY-MM-DD HH:MM:SS\"\n");
        return 2;
      }
      value = args[++i];
    } else if (args[i].rfind("--now=", 0) == 0) {
      value = args[i].substr(6);
    } else {
      // Anything that is not --now is taken as a frame, so a mistyped option shows up as a hex
      // error in its output line.
      frames.push_back(args[i]);
      continue;
    }
    auto t = base::ParseDateTime(value);
    if (!t) {
      std::fprintf(stderr, "gbtctl decode: %s\n", t.error().message().c_str());
      return 2;
    }
    now = *t;
  }

  // Declared before decoders, which are built with a reference to this clock, so that it is
  // destroyed after them.
  std::unique_ptr<base::ManualClock> fixed;
  if (now) fixed = std::make_unique<base::ManualClock>(*now);
  const base::Clock& clock = fixed ? static_cast<const base::Clock&>(*fixed) : base::SystemClock();
  std::vector<std::string> warnings;
  // The callback captures warnings by reference, so the vector must outlive the decoders.
  auto decoders = protocol::NewDataUnitDecoders([&](std::string_view w) { warnings.emplace_back(w); }, clock);

  bool allOk = true;
  auto one = [&](const std::string& text) {
    // The decoders are shared between frames; without this, warnings of one frame would be
    // repeated under the next.
    warnings.clear();
    Outcome o = Examine(text, *decoders, clock);
    // A failure is remembered but does not stop the run, so later frames still get their lines.
    allOk = allOk && o.error.empty();
    std::string line = Render(o, warnings);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  };
  // Standard input is read only when no frame was given as an argument.
  if (!frames.empty()) {
    for (const auto& f : frames) one(f);
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!Blank(line)) one(line);
    }
  }
  std::fflush(stdout);
  return allOk ? 0 : 1;
}

}  // namespace

GBTCTL_SUBCOMMAND("decode",
                  "decode [--now \"YYYY-MM-DD HH:MM:SS\"] [HEX ...]  decode frames (arguments or stdin lines) "
                  "and show the answer",
                  RunDecode);

}  // namespace gbtctl
