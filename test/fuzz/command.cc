// A platform command document through NewCommandPDU, as the server builds a command frame for a device.
//
// Input: byte 0 = the major version to send with, then the command name, a newline, and the parameter
// value as JSON (the document's "params" entry under the command's name).
//
// Checked: a frame that is built parses again, passes its checksum and carries the serial number,
// versions, addresses and time it was built with, as a control or read command.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/service/commands.h"
#include "pkg/base/json_value.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/decoder.h"
#include "test/fuzz/check.h"

namespace {

const uint8_t kCentre[6] = {0x01, 0x06, 0x09, 0x0A, 0x10, 0x13};
const uint8_t kDevice[6] = {0x10, 0x00, 0x00, 0x00, 0x00, 0x0A};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const base::ManualClock clock(base::MakeLocalTime({2024, 3, 5, 8, 9, 10}));
  const uint8_t major = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto params = base::json::Parse(text.substr(nl + 1));
  if (!params) return 0;

  auto pdu = service::NewCommandPDU(text.substr(0, nl), 0x1234, major, 3, kCentre, kDevice, *params, clock);
  if (!pdu) {
    FUZZ_CHECK(!pdu.error().message().empty(), "a refusal without a message");
    return 0;
  }
  FUZZ_CHECK(major <= 1, "a command frame of major version %d", major);
  auto again = protocol::Unmarshal(pdu->Raw, clock);
  FUZZ_CHECK(again.has_value(), "a command frame does not parse: %s", again.error().message().c_str());
  FUZZ_CHECK(again->CheckPass(), "a command frame fails its checksum");
  const protocol::ControlPDU& c = again->Control;
  FUZZ_CHECK(c.Seq == 0x1234 && c.MajorVersion == major && c.SubVersion == 3, "serial or versions changed");
  FUZZ_CHECK(c.SourceAddress == "0106090a1013" && c.TargetAddress == "10000000000a", "addresses changed");
  FUZZ_CHECK(c.Time == clock.Now(), "the time stamp is not the clock's");
  FUZZ_CHECK(c.Command == protocol::CommandControl || c.Command == protocol::CommandRequest, "command %d",
             static_cast<int>(c.Command));
  FUZZ_CHECK(again->Data.Entries >= 1, "a command without objects");
  return 0;
}
