// The decoded entries of a frame as JSON, in one form wherever they are shown (gbtctl decode, the frame
// inspector of the diagnostics server). Pure.
#pragma once

#include <span>

#include "pkg/base/json_writer.h"
#include "pkg/protocol/data_unit.h"

namespace protocol {

// One entry as an object: "kind", "identifier", the entry's own "time" (a data entry's, "YYYY-MM-DD
// HH:MM:SS"), "systemType" and "systemAddress" (facility entries), "componentType" and "componentAddress"
// (component entries), and "fields", its values in key order.
void WriteEntryJSON(base::json::Writer& w, const Entry& e);
// The entries as an array of such objects, in decoding order.
void WriteEntriesJSON(base::json::Writer& w, std::span<const EntryPtr> entries);

}  // namespace protocol
