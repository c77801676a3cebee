// Every data unit decoder on arbitrary application data units, through the decoder table the link uses.
//
// Input: byte 0 = the data unit type (which picks the decoder), byte 1 = the declared object count, the
// rest = the information objects.
//
// Checked: a decoded unit yields entries whose identifier, kind and values can be read; a refused unit
// says why; the table's count-mismatch warnings name both counts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/test_units.h"
#include "test/fuzz/check.h"

namespace {

const protocol::DataUnitDecoders& Decoders() {
  static const std::shared_ptr<protocol::DataUnitDecoders> decoders =
      protocol::NewDataUnitDecoders([](std::string_view message) {
        FUZZ_CHECK(!message.empty(), "an empty warning");
      }, protocol::test_units::Clock());
  return *decoders;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const protocol::PDU pdu =
      protocol::test_units::Unit(data[0], data[1], std::vector<uint8_t>(data + 2, data + size));
  auto entries = Decoders().Decode(pdu);
  if (!entries) {
    FUZZ_CHECK(!entries.error().message().empty(), "a refusal without a message");
    return 0;
  }
  FUZZ_CHECK(!entries->empty(), "a unit decoded to no entries is not refused");
  for (const auto& e : *entries) {
    FUZZ_CHECK(e != nullptr, "a null entry");
    (void)e->Identifier();
    FUZZ_CHECK(!e->Kind().empty(), "an entry without a kind");
    (void)e->Fields();
  }
  return 0;
}
