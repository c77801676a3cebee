// Writer: appends JSON text to a string with our writing rules: texts with < > & escaped as \u003c
// \u003e \u0026 (and invalid UTF-8 replaced by U+FFFD), doubles in their shortest form without a
// needless fraction, exponent form only below 1e-6 or from 1e21 in magnitude, NaN and infinities refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace base::json {

// Streams one JSON value (usually an object) into a string. Separators are placed automatically: call
// Key before every member value of an object. The first failure (a NaN or infinity) is kept and later
// calls still append, so callers check ok()/status() once at the end. Not thread-safe.
class Writer {
 public:
  Writer() = default;

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);   // fails on NaN/Inf
  void Float(float v);     // shortest form for single precision; fails on NaN/Inf
  void String(std::string_view v);
  void Bytes(std::span<const uint8_t> v);  // as a base64 (standard alphabet, padded) string
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();
  // A value that is already JSON text, copied as it stands.
  void Raw(std::string_view json);
  // Records a failure (the first one wins) without stopping the output.
  void Fail(Status s);

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(size_t n) { out_.reserve(n); }
  void Clear() { out_.clear(); status_ = Status(); first_ = true; after_key_ = false; }

 private:
  void Separate() {
    if (!first_ && !after_key_) out_.push_back(',');
    first_ = false;
    after_key_ = false;
  }

  std::string out_;
  Status status_;
  bool first_ = true;      // nothing written yet at this nesting level
  bool after_key_ = false;  // a key was written and waits for its value
};

// Appends `v` in the writing form of doubles; false (nothing appended) for NaN and infinities.
bool AppendDouble(std::string& out, double v);
// The same for single precision values (shortest digits that read back as the same float).
bool AppendFloat(std::string& out, float v);
// Appends `v` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view v);
// Base64 (standard alphabet, padded) of `b`, and back; decoding fails on anything else.
std::string EncodeBase64(std::span<const uint8_t> b);
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace base::json
