/*
 * Turns the bytes of one complete frame into a PDU by fixed offsets. Unmarshal tests the minimum
 * length and both marks, decodes the control unit, and slices the application data only once the
 * declared length accounts for the whole frame. Both checksums are stored for the caller to
 * compare.
 */
#include "pkg/protocol/decoder.h"

#include "pkg/base/hex.h"

namespace protocol {
namespace {

// Low byte first: 0x34, 0x12 reads as 0x1234.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// `p` points just past the start mark and must have 25 readable bytes, which the minimum frame
// length guarantees.
ControlPDU decodeControlPDU(const uint8_t* p, const base::Clock& clock) {
  ControlPDU c;
  c.Seq = U16(p);
  c.MajorVersion = p[2];
  c.SubVersion = p[3];
  c.Time = DecodeTime(std::span<const uint8_t>(p + 4, kTimeStampSize), clock);
  c.SourceAddress = base::HexEncode(std::span<const uint8_t>(p + 10, 6));
  c.TargetAddress = base::HexEncode(std::span<const uint8_t>(p + 16, 6));
  c.DataLength = U16(p + 22);
  c.Command = static_cast<Command>(p[24]);
  return c;
}

// The sum wraps modulo 256: 0xFF plus 0x02 gives 0x01.
uint8_t checksum(std::span<const uint8_t> b) {
  uint8_t sum = 0;
  for (uint8_t x : b) sum = static_cast<uint8_t>(sum + x);
  return sum;
}

}  // namespace

base::Result<PDU> Unmarshal(std::span<const uint8_t> frame, const base::Clock& clock) {
  return Unmarshal(base::Bytes::Copy(frame), clock);
}

base::Result<PDU> Unmarshal(base::Bytes frame, const base::Clock& clock) {
  const size_t n = frame.size();
  const uint8_t* p = frame.data();
  // Must come first, since the mark tests read both ends of the buffer.
  if (n < kFrameOverhead) {
    return base::ErrorfCode(base::Code::kInvalidArgument,
                            "无效的数据包, 数据包长度为 {}, 期望的数据包长度至少为 {}", n, kFrameOverhead);
  }
  if (p[0] != '@' || p[1] != '@') {
    return base::ErrorfCode(base::Code::kInvalidArgument,
                            "无效的数据包, 期望的数据包起始标识为 '@@', 实际数据包起始标识为 '{}'",
                            std::string_view(reinterpret_cast<const char*>(p), 2));
  }
  if (p[n - 2] != '#' || p[n - 1] != '#') {
    return base::ErrorfCode(base::Code::kInvalidArgument,
                            "无效的数据包, 期望的数据包结束标识为 '##', 实际数据包结束标识为 '{}'",
                            std::string_view(reinterpret_cast<const char*>(p + n - 2), 2));
  }
  PDU pdu;
  // Leaves out both marks and the checksum byte; a 30-byte frame sums its 25 control bytes.
  pdu.GotChecksum = checksum(frame.span().subspan(2, n - 5));
  pdu.Control = decodeControlPDU(p + 2, clock);
  const size_t l = pdu.Control.DataLength;
  // The fixed offsets below, up to the checksum at 27 + l, stay inside the buffer because of this
  // equality.
  if (n != l + kFrameOverhead) {
    return base::ErrorfCode(base::Code::kInvalidArgument,
                            "无效的数据包, 控制单元中的数据长度为 {}, 期望总长度为 {}, 实际数据包长度为 {}",
                            l, l + kFrameOverhead, n);
  }
  // L = 0 or 1 leaves no room for the type and the count: the data unit stays empty.
  if (l >= 2) {
    pdu.Data.Identifier = static_cast<DataUnitType>(p[27]);
    pdu.Data.Entries = p[28];
    pdu.Data.Data = frame.Slice(29, l - 2);
  }
  pdu.Checksum = p[27 + l];
  // Moved last, because the slice above is still taken from `frame`.
  pdu.Raw = std::move(frame);
  return pdu;
}

}  // namespace protocol
