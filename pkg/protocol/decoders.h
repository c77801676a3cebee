// The standard decoders as a set, and what the facility and transmission-device decoders share.
#pragma once

#include <cstdint>

#include "pkg/base/result.h"
#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/decoder.h"
#include "pkg/protocol/values.h"

namespace protocol {

// Registers the twelve decoders of the data unit types devices send: 1 to 6 and 8 (facilities),
// 21, 24, 25, 26 and 28 (the transmission device itself).
void RegisterStandardDecoders(DataUnitDecoders& decoders);

// The decoded objects of a unit of fixed-size objects: the length test, then `make(object bytes)` for
// each declared object in order. `make` returns the entry's shared pointer.
template <typename Make>
base::Result<EntryList> DecodeObjects(const PDU& pdu, size_t size, Make make) {
  if (auto st = CheckDataUnitLength(size, pdu); !st.ok()) return st;
  EntryList out;
  out.reserve(static_cast<size_t>(pdu.Data.Entries));
  for (size_t i = 0; i < static_cast<size_t>(pdu.Data.Entries); ++i) {
    out.push_back(make(pdu.Data.Data.span().subspan(i * size, size)));
  }
  return out;
}

// The same for the types that report one value: only the first declared object is decoded.
template <typename Make>
base::Result<EntryList> DecodeFirstObject(const PDU& pdu, size_t size, Make make) {
  if (auto st = CheckDataUnitLength(size, pdu); !st.ok()) return st;
  EntryList out;
  if (pdu.Data.Entries > 0) out.push_back(make(pdu.Data.Data.span().first(size)));
  return out;
}

// Sets the eight flags of an operation record from its flags byte, bit 0 first. Bit 5 means "confirm"
// in a facility record and "answer to an inspection" in a transmission-device record.
template <typename Record>
void SetOperationFlags(Record& e, uint8_t b, bool Record::*bit5) {
  e.Reset = Bit0(b);
  e.Silencer = Bit1(b);
  e.ManualAlarm = Bit2(b);
  e.EliminateAlarm = Bit3(b);
  e.SelfCheck = Bit4(b);
  e.*bit5 = Bit5(b);
  e.TestOp = Bit6(b);
  e.Reverse = Bit7(b);
}

}  // namespace protocol
