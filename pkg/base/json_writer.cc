/*
 * Turns values into JSON text appended to one growing string. The value methods of Writer first
 * call Separate, which places a comma unless the value is the first at its level or follows a key,
 * and then append their own text. Number, quoting and Base64 work is done by free functions that
 * need no Writer. A number that JSON cannot express is written as null and recorded through Fail,
 * so the text keeps its structure while the status tells the caller not to use it.
 */
#include "pkg/base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "pkg/base/utf8.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied into a JSON string as they stand.
constexpr bool PlainByte(unsigned char c) {
  // Bytes from 0x80 up are not plain, because they must pass the UTF-8 check in AppendQuoted
  // first.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The answer of PlainByte for all 256 byte values, worked out at compile time, so the loops over
// text need one lookup per byte.
struct PlainTable {
  bool v[256];
  constexpr PlainTable() : v() {
    for (int c = 0; c < 256; ++c) v[c] = PlainByte(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable kPlain;

inline bool Plain(unsigned char c) { return kPlain.v[c]; }

void AppendUnicodeEscape(std::string& out, char32_t cp) {
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(buf, 6);
}

// Shortest text of a finite number, fixed form for magnitudes in [1e-6, 1e21), exponent form otherwise
// with a two-digit negative exponent cut to one digit ("1e-07" becomes "1e-7").
template <typename F>
bool AppendNumber(std::string& out, F v, double abs) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  // Zero is below 1e-6 too and has to be excluded here, or it would come out in exponent form.
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // Without a precision, to_chars gives the fewest digits that read back as the same F, so a float
  // must arrive here as a float. The longest fixed text is about 25 characters, well within the
  // buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  char* end = r.ptr;
  // In "1e-07" the last digit moves over the 0. "1e-10" has no leading 0 and "5e-324" has no 'e'
  // four from the end, so both stay as they are.
  if (exp && end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    --end;
  }
  out.append(buf, end);
  return true;
}

// Call only with a NaN or an infinity: a finite value would be named as an infinity.
std::string NonFiniteText(double v) { return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"); }

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool AppendDouble(std::string& out, double v) { return AppendNumber(out, v, std::fabs(v)); }

bool AppendFloat(std::string& out, float v) { return AppendNumber(out, v, std::fabs(static_cast<double>(v))); }

namespace {

// `v` quoted, then `after`, when every byte of `v` is plain and the whole is short: one append, since nearly
// every key and text of a message is so (a data point's message has about ten). False: nothing written.
bool AppendPlainQuoted(std::string& out, std::string_view v, std::string_view after) {
  constexpr size_t kMost = 64;
  // The 2 stands for the quotes. This test also keeps the copies below inside `buf`: with ":" to
  // follow, a key may have at most 61 bytes.
  if (v.size() + after.size() + 2 > kMost) return false;
  for (char c : v) {
    if (!Plain(static_cast<unsigned char>(c))) return false;
  }
  char buf[kMost];
  buf[0] = '"';
  std::copy(v.begin(), v.end(), buf + 1);
  buf[v.size() + 1] = '"';
  std::copy(after.begin(), after.end(), buf + v.size() + 2);
  out.append(buf, v.size() + 2 + after.size());
  return true;
}

}  // namespace

// Tries the single append first, which writes nothing when it refuses. Otherwise plain bytes are
// gathered in runs and copied together, and the bytes between them are escaped or checked one
// character at a time.
void AppendQuoted(std::string& out, std::string_view v) {
  if (AppendPlainQuoted(out, v, {})) return;
  out.push_back('"');
  size_t i = 0;
  size_t run = 0;  // start of the pending run of plain bytes
  while (i < v.size()) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (Plain(c)) { ++i; continue; }
    // The waiting run must go out before the escape, or the order of the text would change.
    out.append(v.data() + run, i - run);
    if (c >= 0x80) {
      char32_t cp = 0;
      size_t n = Utf8SequenceLength(v, i, cp);
      if (n == 0) {
        out.append("\\ufffd");
        // Only one byte is skipped, so each byte of a broken sequence gets its own replacement: ED
        // A0 80 gives three.
        i += 1;
      } else if (cp == 0x2028 || cp == 0x2029) {
        // JSON allows these two raw, but older JavaScript reads them as line ends inside a string
        // literal.
        AppendUnicodeEscape(out, cp);
        i += n;
      } else {
        out.append(v.data() + i, n);
        i += n;
      }
    } else {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: AppendUnicodeEscape(out, c); break;  // other control bytes and < > &
      }
      ++i;
    }
    run = i;
  }
  out.append(v.data() + run, i - run);
  out.push_back('"');
}

std::string EncodeBase64(std::span<const uint8_t> b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "foo" is 0x666F6F, giving 25, 38, 61,
    // 47, or "Zm9v".
    uint32_t n = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out.push_back(kBase64[n >> 18]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    out.push_back(kBase64[n & 63]);
  }
  // One byte left gives two characters and "==", two bytes give three characters and "=". The
  // missing low bits are zero.
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t n = uint32_t{b[i]} << 16;
    if (rest == 2) n |= uint32_t{b[i + 1]} << 8;
    out.push_back(kBase64[n >> 18]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return Status(Code::kInvalidArgument, "illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only at the end of the last group. An '=' anywhere else reaches `value`, gets
    // -1 and fails the decoding.
    if (last && text[i + 3] == '=') pad = (text[i + 2] == '=') ? 2 : 1;
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int d = k < 4 - pad ? value(text[i + k]) : 0;
      if (d < 0) return Status(Code::kInvalidArgument, fmt::format("illegal base64 data at input byte {}", i + k));
      n = (n << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

void Writer::Null() { Separate(); out_.append("null"); }

void Writer::Bool(bool v) { Separate(); out_.append(v ? "true" : "false"); }

void Writer::Int(int64_t v) {
  Separate();
  // The longest int64 text, sign included, has 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  Separate();
  if (!AppendDouble(out_, v)) {
    // Something must stand here, since a key or comma may already be written.
    out_.append("null");
    Fail(Status(Code::kInvalidArgument, "json: unsupported value: " + NonFiniteText(v)));
  }
}

void Writer::Float(float v) {
  Separate();
  if (!AppendFloat(out_, v)) {
    out_.append("null");
    Fail(Status(Code::kInvalidArgument, "json: unsupported value: " + NonFiniteText(v)));
  }
}

void Writer::String(std::string_view v) { Separate(); AppendQuoted(out_, v); }

void Writer::Bytes(std::span<const uint8_t> v) {
  Separate();
  // No character of the Base64 alphabet needs escaping, so the quotes are added directly.
  out_.push_back('"');
  out_.append(EncodeBase64(v));
  out_.push_back('"');
}

// first_ is set after Separate, which clears it.
void Writer::BeginObject() { Separate(); out_.push_back('{'); first_ = true; }

void Writer::Key(std::string_view k) {
  Separate();
  if (!AppendPlainQuoted(out_, k, ":")) {
    AppendQuoted(out_, k);
    out_.push_back(':');
  }
  // Makes the next Separate leave out the comma between the colon and the value.
  after_key_ = true;
}

// Clearing first_ matters for an empty object, where nothing else has cleared it: the next sibling
// would lack its comma.
void Writer::EndObject() { out_.push_back('}'); first_ = false; after_key_ = false; }

void Writer::BeginArray() { Separate(); out_.push_back('['); first_ = true; }

void Writer::EndArray() { out_.push_back(']'); first_ = false; after_key_ = false; }

void Writer::Raw(std::string_view json) { Separate(); out_.append(json); }

void Writer::Fail(Status s) {
  if (status_.ok()) status_ = std::move(s);
}

}  // namespace base::json
