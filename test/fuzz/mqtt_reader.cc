// The MQTT client's packet reader, fed the broker's bytes as the connection's thread feeds it: each read
// lands in Room(), is committed, and packets are taken with Next() until none is complete.
//
// Input: byte 0 = k; the last k % 16 bytes are the read sizes, used in turn (0: as much as the room
// takes); the bytes between are the stream.
//
// Checked, against the same stream read in one piece by a second reader:
//   - however the stream is cut, the same packets come out in the same order, and the same error ends
//     them (or none);
//   - a packet is one a broker sends a publisher: CONNACK (acknowledge flags 0 or 1), PUBACK (identifier
//     not 0) or PINGRESP;
//   - once failed, the reader keeps returning the same error; it never holds more than its capacity.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/conn/mq/mqtt/codec.h"
#include "test/fuzz/check.h"

namespace {

using mq::mqtt::Packet;
using mq::mqtt::PacketReader;
using mq::mqtt::PacketType;

struct Outcome {
  std::vector<Packet> packets;
  std::string error;  // empty: the stream ended without one
};

// Takes every complete packet; false once the reader has failed.
bool Drain(PacketReader& r, Outcome& out) {
  for (;;) {
    auto p = r.Next();
    if (!p) {
      out.error = p.error().message();
      FUZZ_CHECK(!out.error.empty(), "an error without a message");
      FUZZ_CHECK(r.Next().error().message() == out.error, "the reader did not stay failed");
      return false;
    }
    if (!p->has_value()) return true;
    const Packet& k = **p;
    FUZZ_CHECK(k.type == PacketType::kConnack || k.type == PacketType::kPuback || k.type == PacketType::kPingresp,
               "packet type %d", static_cast<int>(k.type));
    FUZZ_CHECK(k.type != PacketType::kPuback || k.packetId != 0, "PUBACK for identifier 0");
    out.packets.push_back(k);
  }
}

bool Same(const Packet& a, const Packet& b) {
  return a.type == b.type && a.sessionPresent == b.sessionPresent && a.returnCode == b.returnCode &&
         a.packetId == b.packetId;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cuts = std::min<size_t>(data[0] % 16, size - 1);
  std::span<const uint8_t> stream(data + 1, size - 1 - cuts);
  std::span<const uint8_t> sizes(data + size - cuts, cuts);

  // The model: the whole stream at once (in capacity-sized pieces, as a reader holds no more).
  Outcome whole;
  {
    PacketReader r;
    for (size_t at = 0; at < stream.size();) {
      at += r.Feed(stream.subspan(at));
      if (!Drain(r, whole)) break;
    }
  }

  Outcome cut;
  PacketReader r;
  size_t read = 0;
  for (size_t at = 0; at < stream.size();) {
    std::span<uint8_t> room = r.Room();
    FUZZ_CHECK(!room.empty(), "no room with %zu bytes held", r.buffered());
    size_t n = std::min(room.size(), stream.size() - at);
    if (!sizes.empty()) {
      const size_t want = sizes[read++ % sizes.size()];
      if (want != 0) n = std::min(n, want);
    }
    std::memcpy(room.data(), stream.data() + at, n);
    r.Commit(n);
    at += n;
    FUZZ_CHECK(r.buffered() <= PacketReader::kCapacity, "%zu bytes held", r.buffered());
    if (!Drain(r, cut)) break;
  }

  FUZZ_CHECK(cut.error == whole.error, "error \"%s\" in pieces, \"%s\" whole", cut.error.c_str(), whole.error.c_str());
  FUZZ_CHECK(cut.packets.size() == whole.packets.size(), "%zu packets in pieces, %zu whole", cut.packets.size(),
             whole.packets.size());
  for (size_t i = 0; i < cut.packets.size(); ++i) FUZZ_CHECK(Same(cut.packets[i], whole.packets[i]), "packet %zu", i);
  return 0;
}
