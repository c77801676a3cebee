/*
 * Builds outgoing frames in two stages. The control and data sub-builders collect values, and the
 * Build() of each stores a copy of itself in the root; setters called on a sub-builder after that
 * do not reach the root until it is built again. Builder::Build() needs both copies, validates the
 * control part while turning its addresses into raw bytes, then writes the frame, sums it and
 * returns a PDU whose data is a slice of the frame buffer. BuildAnswer() runs this whole chain for
 * a reply.
 */
#include "pkg/protocol/encoder.h"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/base/hex.h"

namespace protocol {
namespace {

// Prints an address as it was set: text unchanged, bytes as "[1 2 3]", nothing as "<nil>".
std::string formatAddress(const AddressValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<std::vector<uint8_t>>(&v)) return fmt::format("[{}]", fmt::join(*b, " "));
  return "<nil>";
}

// Fills `out` with the six address bytes or says why it can't. Malformed hex is reported before a
// wrong length: "0G" gives the decoding error, while "0A0B0C" decodes without error and so falls
// through to the length message.
base::Status getAddress(const AddressValue& v, uint8_t (&out)[6]) {
  if (auto* s = std::get_if<std::string>(&v)) {
    // Decode in place when the length is right; otherwise only to learn which error applies.
    base::Status st = s->size() == 12 ? base::HexDecodeInto(*s, out) : base::HexDecode(*s).error();
    if (!st.ok()) return base::Wrapf(st, "不是有效的 hex 字符串, {}", st);
    if (s->size() != 12) return base::ErrorfCode(base::Code::kInvalidArgument, "源地址长度必须为 6 个 hex 字节");
    return {};
  }
  if (auto* b = std::get_if<std::vector<uint8_t>>(&v)) {
    if (b->size() != 6) return base::ErrorfCode(base::Code::kInvalidArgument, "源地址长度必须为 6");
    std::memcpy(out, b->data(), 6);
    return {};
  }
  return base::ErrorfCode(base::Code::kInvalidArgument, "不支持的源地址类型 <nil>, 必须为 string 或 []byte");
}

// Low byte first: 0x1234 is written as 34 12.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

Builder& ControlPDUBuilder::Build() {
  // Control() hands out copies, so *this is not the object that emplace destroys here.
  root_->control_.emplace(*this);
  return *root_;
}

Builder& AppDataPDUBuilder::Build() {
  root_->appData_.emplace(*this);
  return *root_;
}

ControlPDUBuilder Builder::Control() const {
  // The const_cast lets a const method return a sub-builder whose Build() later writes to this
  // root, so the root itself must not be declared const.
  return control_ ? *control_ : ControlPDUBuilder(const_cast<Builder*>(this));
}

AppDataPDUBuilder Builder::AppData() const {
  return appData_ ? *appData_ : AppDataPDUBuilder(const_cast<Builder*>(this));
}

ControlPDUBuilder Builder::Response(const ControlPDU& received, protocol::Command cmd) const {
  // Starts from a fresh builder, not from an attached one, so nothing set earlier on the root
  // leaks into the answer.
  ControlPDUBuilder c(const_cast<Builder*>(this));
  c.Seq(received.Seq)
      .Version(received.MajorVersion, received.SubVersion)
      .Time(clock_->Now())
      .SourceAddress(std::string_view(received.TargetAddress))
      .TargetAddress(std::string_view(received.SourceAddress))
      .Command(cmd);
  c.echoesVersion_ = true;
  return c;
}

// The order of the checks decides which error is reported when several apply. On success both
// arrays are filled. Major version 0, the value when Version() was not called, passes like 1.
base::Status ControlPDUBuilder::validate(uint8_t (&src)[6], uint8_t (&dst)[6]) const {
  if (!echoesVersion_ && majorVersion_ != 0 && majorVersion_ != 1) {
    return base::ErrorfCode(base::Code::kInvalidArgument, "无效的主版本号 {}, 主版本号必须为 1", majorVersion_);
  }
  if (!time_) return base::ErrorfCode(base::Code::kInvalidArgument, "未设置发送时间");
  if (auto st = getAddress(sourceAddress_, src); !st.ok()) {
    return base::Wrapf(st, "无效的源地址 {}, {}", formatAddress(sourceAddress_), st);
  }
  if (auto st = getAddress(targetAddress_, dst); !st.ok()) {
    return base::Wrapf(st, "无效的目标地址 {}, {}", formatAddress(targetAddress_), st);
  }
  return {};
}

ControlPDU ControlPDUBuilder::ToControlPDU(uint16_t length) const {
  // Zeroed first because the status is dropped: an address that was not set comes out as
  // 000000000000.
  uint8_t src[6] = {}, dst[6] = {};
  (void)getAddress(sourceAddress_, src);
  (void)getAddress(targetAddress_, dst);
  return toControlPDU(length, src, dst);
}

ControlPDU ControlPDUBuilder::toControlPDU(uint16_t length, const uint8_t (&src)[6],
                                           const uint8_t (&dst)[6]) const {
  ControlPDU c;
  c.Seq = seq_;
  c.MajorVersion = majorVersion_;
  c.SubVersion = subVersion_;
  c.Time = time_.value_or(base::Time{});
  c.SourceAddress = base::HexEncode(src);
  c.TargetAddress = base::HexEncode(dst);
  c.DataLength = length;
  c.Command = Cmd;
  return c;
}

AppDataPDU AppDataPDUBuilder::ToAppDataPDU() const {
  AppDataPDU d;
  d.Identifier = identifier_;
  d.Entries = entries_;
  d.Data = base::Bytes::Copy(data_);
  return d;
}

base::Result<PDU> Builder::Build() const {
  if (!control_) return base::ErrorfCode(base::Code::kInvalidArgument, "未定义控制单元信息");
  if (!appData_) return base::ErrorfCode(base::Code::kInvalidArgument, "未定义应用数据单元信息");
  const ControlPDUBuilder& c = *control_;
  const AppDataPDUBuilder& d = *appData_;
  uint8_t src[6], dst[6];
  if (auto st = c.validate(src, dst); !st.ok()) return st;

  const size_t dataLen = d.data_.size();
  // The length field counts the type byte and the object count as well as the data: 3 data bytes
  // give 5.
  const auto appLen = static_cast<uint16_t>(dataLen + 2);
  std::span<uint8_t> out;
  base::Bytes raw = base::Bytes::Allocate(kFrameOverhead + 2 + dataLen, out);
  uint8_t* p = out.data();
  p[0] = p[1] = '@';
  put16(p + 2, c.seq_);
  p[4] = c.majorVersion_;
  p[5] = c.subVersion_;
  EncodeTime(*c.time_, std::span<uint8_t, kTimeStampSize>(p + 6, kTimeStampSize));
  std::memcpy(p + 12, src, 6);
  std::memcpy(p + 18, dst, 6);
  put16(p + 24, appLen);
  p[26] = c.Cmd;
  p[27] = d.identifier_;
  // The count has one byte in the frame, so 256 is written as 0, while pdu.Data.Entries below
  // keeps 256.
  p[28] = static_cast<uint8_t>(d.entries_);
  // An empty vector may return a null data(), which must not be passed to memcpy.
  if (dataLen) std::memcpy(p + 29, d.data_.data(), dataLen);
  // The sum, modulo 256, runs from the serial number to the last data byte; the "@@" and "##"
  // markers and the sum itself stay out.
  uint8_t sum = 0;
  for (size_t i = 2; i < 29 + dataLen; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  p[29 + dataLen] = sum;
  p[30 + dataLen] = p[31 + dataLen] = '#';

  PDU pdu;
  pdu.GotChecksum = pdu.Checksum = sum;
  pdu.Control = c.toControlPDU(appLen, src, dst);
  pdu.Data.Identifier = d.identifier_;
  pdu.Data.Entries = d.entries_;
  // The slice has to be taken before `raw` is moved into the PDU.
  pdu.Data.Data = raw.Slice(29, dataLen);
  pdu.Raw = std::move(raw);
  return pdu;
}

base::Result<PDU> BuildAnswer(const PDU& received, protocol::Command cmd, const base::Clock& clock) {
  Builder b(clock);
  // The first Build() attaches the control unit, the second the data unit, and the third writes
  // the frame.
  return b.Response(received.Control, cmd)
      .Build()
      .AppData()
      .DataUnitIdentifier(received.Data.Identifier)
      .Entries(0)
      .Build()
      .Build();
}

}  // namespace protocol
