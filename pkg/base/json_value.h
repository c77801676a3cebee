// A parsed JSON document: a small tree of values that keeps what the readers of our records need to
// apply the reading rules (whether a number was written as an integer, the literal of every number).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace base::json {

// One JSON value. Plain data: copyable, movable, no shared state.
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  // How a number was written: an integer literal that fits int64 (kInt) or only uint64 (kUint), or
  // anything else (a fraction, an exponent, an integer too large for 64 bits: kFloat).
  enum class NumberKind : uint8_t { kInt, kUint, kFloat };
  struct Member;

  Kind kind = Kind::kNull;
  NumberKind number = NumberKind::kInt;
  bool boolean = false;
  int64_t i = 0;   // kInt
  uint64_t u = 0;  // kUint
  double d = 0;    // every number, as the nearest double
  std::string text;  // a string's contents, or a number's literal as written
  std::vector<Value> items;     // kArray
  std::vector<Member> members;  // kObject, in document order (duplicates kept)

  bool is_null() const { return kind == Kind::kNull; }
  // The value under `key` of an object: the last member whose key matches exactly, else the last
  // whose key matches without regard to ASCII letter case; nullptr when none matches or this is no object.
  const Value* Find(std::string_view key) const;
  // "null", "bool", "number <literal>", "string", "array" or "object": how read errors name a value.
  std::string Describe() const;
};

struct Value::Member {
  std::string key;
  Value value;
};

// Nesting deeper than this is refused by Parse (keeps recursive readers within the stack).
inline constexpr int kMaxDepth = 1000;

// Parses one complete JSON text (nothing but white space may follow it). Strings must be valid UTF-8.
// Errors start with "json: " and name the position of the fault.
Result<Value> Parse(std::string_view text);

// True when `a` and `b` are equal without regard to ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base::json
