#include "internal/service/client_format.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "pkg/base/timefmt.h"

namespace service {

std::string FormatBytes(std::span<const uint8_t> bytes) {
  std::string out;
  AppendBytes(out, bytes);
  return out;
}

namespace {

// Each byte's decimal text followed by a space, and how long that is: a frame's bytes are copied out four
// at a time and the space after the last one becomes the closing bracket.
struct ByteText {
  char text[4];
  uint8_t size;
};
constexpr std::array<ByteText, 256> kByteTexts = [] {
  std::array<ByteText, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    ByteText& e = t[b];
    uint8_t n = 0;
    if (b >= 100) e.text[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) e.text[n++] = static_cast<char>('0' + b / 10 % 10);
    e.text[n++] = static_cast<char>('0' + b % 10);
    e.text[n++] = ' ';
    e.size = n;
  }
  return t;
}();

}  // namespace

void AppendBytes(std::string& out, std::span<const uint8_t> bytes) {
  // Written by hand: two lines of every frame at info level carry its bytes, and a formatting library's
  // per-element machinery cost more than the rest of the line.
  if (bytes.empty()) {
    out.append("[]");
    return;
  }
  const size_t start = out.size();
  out.resize(start + 1 + bytes.size() * 4);
  char* p = out.data() + start;
  *p++ = '[';
  for (const uint8_t b : bytes) {
    std::memcpy(p, kByteTexts[b].text, 4);
    p += kByteTexts[b].size;
  }
  p[-1] = ']';  // in place of the last byte's space
  out.resize(static_cast<size_t>(p - out.data()));
}

std::string FormatPDU(const protocol::PDU& pdu) {
  const auto& c = pdu.Control;
  const auto& d = pdu.Data;
  return fmt::format(
      "{{Raw:{} GotChecksum:{} Control:{{Seq:{} MajorVersion:{} SubVersion:{} Time:{} SourceAddress:{} "
      "TargetAddress:{} DataLength:{} Command:{}}} Data:{{Identifier:{} Entries:{} Data:{}}} Checksum:{}}}",
      FormatBytes(pdu.Raw), pdu.GotChecksum, c.Seq, c.MajorVersion, c.SubVersion, base::FormatDateTime(c.Time),
      c.SourceAddress, c.TargetAddress, c.DataLength, static_cast<int>(c.Command), static_cast<int>(d.Identifier),
      d.Entries, FormatBytes(d.Data), pdu.Checksum);
}

entity::AnyMap ToAnyMap(const protocol::FieldMap& fields) {
  entity::AnyMap out;
  for (const auto& [name, value] : fields) {
    out.emplace(name, std::visit([](const auto& v) { return entity::Any(v); }, value));
  }
  return out;
}

std::string FormatFieldMap(const protocol::FieldMap& fields) { return entity::ToString(entity::Any(ToAnyMap(fields))); }

std::string FormatEntry(const protocol::Entry& entry) {
  return fmt::format("{{Kind:{} Fields:{}}}", entry.Kind(), FormatFieldMap(entry.Fields()));
}

std::string FormatEntries(const protocol::EntryList& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += FormatEntry(*entries[i]);
  }
  return out + "]";
}

std::string FormatFields(const std::vector<entity::Field>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{{Tag:{{ID:{} Name:{}}} Value:{}}}", fields[i].Tag.ID, fields[i].Tag.Name, fields[i].Value);
  }
  return out + "]";
}

std::string FormatPoint(const entity::Point& p) {
  std::string types = "map[";
  bool first = true;
  for (const auto& [k, v] : p.FieldTypes) {
    types += fmt::format("{}{}:{}", first ? "" : " ", k, v);
    first = false;
  }
  types += "]";
  return fmt::format("{{Table:{} ID:{} CID:{} Fields:{} UnixTime:{} FieldTypes:{}}}", p.Table, p.ID, p.CID,
                     FormatFields(p.Fields), p.UnixTime, types);
}

std::string FormatEvent(const entity::Event& e) {
  return fmt::format("{{Table:{} ID:{} EventID:{} UnixTime:{} Data:{}}}", e.Table, e.ID, e.EventID, e.UnixTime,
                     e.Data);
}

}  // namespace service
