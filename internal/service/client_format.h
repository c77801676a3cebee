// The text forms of the device link's log lines: one printer per record, used by every line that shows
// that record (frame bytes, frames, entries, field maps, points, events).
#pragma once

#include <span>
#include <string>

#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/decoder.h"
#include "runtime/driver/entity/any.h"
#include "runtime/driver/entity/point.h"
#include "runtime/driver/entity/records.h"

namespace service {

// Bytes as decimal numbers: "[64 64 1 0]".
std::string FormatBytes(std::span<const uint8_t> bytes);
// FormatBytes appended to `out`: for a line every frame writes, into a buffer the caller keeps.
void AppendBytes(std::string& out, std::span<const uint8_t> bytes);
// A frame with its members named: "{Raw:[..] GotChecksum:n Control:{Seq:n ...} Data:{...} Checksum:n}".
std::string FormatPDU(const protocol::PDU& pdu);
// An entry's values as a map value: "map[fire:true state:false]".
entity::AnyMap ToAnyMap(const protocol::FieldMap& fields);
std::string FormatFieldMap(const protocol::FieldMap& fields);
// One entry: "{Kind:BuildingSystemStateEntry Fields:map[...]}"; a list of them in square brackets.
std::string FormatEntry(const protocol::Entry& entry);
std::string FormatEntries(const protocol::EntryList& entries);
// "[{Tag:{ID:t1 Name:fire} Value:true} ...]".
std::string FormatFields(const std::vector<entity::Field>& fields);
std::string FormatPoint(const entity::Point& point);
std::string FormatEvent(const entity::Event& event);

}  // namespace service
