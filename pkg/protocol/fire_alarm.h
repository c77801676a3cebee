// Whether a received frame reports a fire alarm: the frames that must reach the monitoring centre first
// and fastest.
#pragma once

#include <span>

#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/decoder.h"

namespace protocol {

// True when any of `entries` (decoded from `pdu`'s data unit) reports a fire alarm: a facility system
// state (type 1), a component running state (type 2) or a transmission device running state (type 21)
// with its fire flag set, or a transmission device operation record (type 24) with its manual alarm flag
// set. Frames of any other data unit type are answered false without looking at their entries. Pure;
// thread-safe; no allocation.
bool IsFireAlarm(const PDU& pdu, std::span<const EntryPtr> entries);

}  // namespace protocol
