/*
 * Reads and writes the JSON types that need no template, and keeps the field path that read errors
 * quote. While a record is read, the header's PathScope pushes a field's name before its value is
 * read and pops it afterwards, so Mismatch only has to join what is on the stack. The readers
 * assign after their checks have passed, so a value that fails leaves the target as it was.
 */
#include "pkg/base/json.h"

#include <cfloat>
#include <cmath>

#include "pkg/base/rfc3339.h"

namespace base::json {

namespace {
// Holds views, not copies, so a pushed name must outlive its PathScope. One stack per thread keeps
// reads on different threads apart.
thread_local std::vector<std::string_view> tl_path;
}  // namespace

namespace detail {
void PushPath(std::string_view key) { tl_path.push_back(key); }
void PopPath() { tl_path.pop_back(); }
void ResetPath() { tl_path.clear(); }
}  // namespace detail

Status Mismatch(const Value& v, std::string_view type) {
  // Nothing is on the stack when the root value itself is of the wrong kind, such as [1] read into
  // a record.
  if (tl_path.empty()) {
    return ErrorfCode(Code::kInvalidArgument, "json: cannot unmarshal {} into value of type {}", v.Describe(), type);
  }
  return ErrorfCode(Code::kInvalidArgument, "json: cannot unmarshal {} into field {} of type {}", v.Describe(),
                    fmt::join(tl_path, "."), type);
}

Status ReadJson(const Value& v, bool& out) {
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kBool) return Mismatch(v, "bool");
  out = v.boolean;
  return {};
}

Status ReadJson(const Value& v, double& out) {
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kNumber) return Mismatch(v, "float64");
  out = v.d;
  return {};
}

Status ReadJson(const Value& v, float& out) {
  if (v.kind == Value::Kind::kNull) return {};
  // The range is tested on the double before the cast: 1e39 is above FLT_MAX (about 3.4e38) and
  // gives a mismatch.
  if (v.kind != Value::Kind::kNumber || std::fabs(v.d) > FLT_MAX) return Mismatch(v, "float32");
  out = static_cast<float>(v.d);
  return {};
}

Status ReadJson(const Value& v, std::string& out) {
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kString) return Mismatch(v, "string");
  out = v.text;
  return {};
}

Status ReadJson(const Value& v, Value& out) {
  // Null is stored like any other value here, while the readers above leave their target alone.
  out = v;
  return {};
}

Status ReadJson(const Value& v, std::vector<uint8_t>& out) {
  if (v.kind == Value::Kind::kNull) {
    out.clear();
    return {};
  }
  if (v.kind != Value::Kind::kString) return Mismatch(v, "[]uint8");
  Result<std::string> raw = DecodeBase64(v.text);
  if (!raw) return Wrapf(raw.error(), "json: {}", raw.error().message());
  out.assign(raw->begin(), raw->end());
  return {};
}

Status ReadJson(const Value& v, base::Bytes& out) {
  std::vector<uint8_t> raw;
  if (v.kind == Value::Kind::kNull) {
    out = base::Bytes();
    return {};
  }
  if (Status st = ReadJson(v, raw); !st.ok()) return st;
  out = base::Bytes::Copy(raw);
  return {};
}

Status ReadJson(const Value& v, base::Time& out) {
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kString) return Mismatch(v, "date-time");
  Result<base::Time> t = ParseRFC3339(v.text);
  if (!t) return Wrapf(t.error(), "json: {}", t.error().message());
  out = *t;
  return {};
}

void WriteJson(Writer& w, base::Time v) { w.String(FormatRFC3339Nano(v)); }

void WriteJson(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: w.Null(); break;
    case Value::Kind::kBool: w.Bool(v.boolean); break;
    case Value::Kind::kNumber:
      // Integers are written from i or u because the double d cannot hold every integer above
      // 2^53; 18446744073709551615 comes back digit for digit.
      if (v.number == Value::NumberKind::kInt) {
        w.Int(v.i);
      } else if (v.number == Value::NumberKind::kUint) {
        w.Uint(v.u);
      } else {
        w.Double(v.d);
      }
      break;
    case Value::Kind::kString: w.String(v.text); break;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& item : v.items) WriteJson(w, item);
      w.EndArray();
      break;
    case Value::Kind::kObject:
      // Written in document order: a parsed object keeps the order it was read in.
      w.BeginObject();
      for (const Value::Member& m : v.members) {
        w.Key(m.key);
        WriteJson(w, m.value);
      }
      w.EndObject();
      break;
  }
}

}  // namespace base::json
