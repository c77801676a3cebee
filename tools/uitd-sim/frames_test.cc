#include "tools/uitd-sim/frames.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/timefmt.h"
#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/framing.h"

namespace uitdsim {
namespace {

// A data frame for several components is received whole by the centre and decodes as one entry per
// component, each with every quantity it reported; one component with one reading is the frame the
// simulator always sent.
TEST(FramesTest, EntriesDecodeAsDistinctComponents) {
  const base::ManualClock clock(base::MakeLocalTime({2026, 12, 15, 12, 0, 0}));
  struct Case {
    Kind kind;
    int entries;
    int analogs;
    size_t fields;  // of each entry
    std::string firstAddress;
  };
  const int most = MaxObjects(Kind::kAnalog);
  const std::vector<Case> cases = {
      {Kind::kAnalog, 1, 1, 1, "02000000"},
      {Kind::kAnalog, 50, 1, 1, "02000000"},
      {Kind::kAnalog, most, 1, 1, "02000000"},
      {Kind::kAnalog, most / kAnalogKinds, kAnalogKinds, kAnalogKinds, "02000000"},
      {Kind::kComponentState, 1, 1, 17, "01000007"},
      {Kind::kComponentState, MaxObjects(Kind::kComponentState), 1, 17, "01000007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << ", " << c.entries << " x "
                                    << c.analogs);
    FrameParams p;
    p.seq = 9;
    p.device[5] = 1;
    p.n = 7;
    p.entries = c.entries;
    p.analogs = c.analogs;
    const std::vector<uint8_t> frame = BuildFrame(c.kind, p, clock);
    ASSERT_FALSE(frame.empty());

    // The centre's framing cuts it whole out of its receive buffer.
    ASSERT_LE(frame.size(), protocol::kReceiveBufferSize);
    const protocol::SplitResult cut = protocol::split(frame);
    ASSERT_EQ(cut.frame.size(), frame.size());
    auto pdu = protocol::Unmarshal(cut.frame, clock);
    ASSERT_TRUE(pdu.has_value()) << pdu.error().message();
    ASSERT_TRUE(pdu->CheckPass());
    EXPECT_EQ(pdu->Data.Entries, c.entries * c.analogs);

    std::vector<std::string> warnings;
    auto decoders = protocol::NewDataUnitDecoders([&](std::string_view w) { warnings.emplace_back(w); }, clock);
    auto entries = decoders->Decode(*pdu);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    // Several readings of one component merge into its one entry, which the decoders note as a count that
    // differs from the objects'.
    if (c.analogs == 1) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
    ASSERT_EQ(entries->size(), static_cast<size_t>(c.entries));
    std::set<std::string> addresses;
    for (const auto& e : *entries) {
      auto* component = dynamic_cast<const protocol::BFFComponentEntry*>(e.get());
      ASSERT_NE(component, nullptr) << e->Kind();
      addresses.insert(component->ComponentAddress());
      EXPECT_EQ(e->Fields().size(), c.fields) << component->ComponentAddress();
    }
    EXPECT_EQ(addresses.size(), static_cast<size_t>(c.entries));
    EXPECT_EQ(*addresses.begin(), c.firstAddress);
  }
}

}  // namespace
}  // namespace uitdsim
