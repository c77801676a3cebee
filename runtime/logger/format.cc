#include "runtime/logger/format.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "pkg/base/json_writer.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/timefmt.h"
#include "pkg/base/utf8.h"

namespace logger {

namespace {

void WriteValue(base::json::Writer& w, const FieldValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else {
          w.Raw(x.text);
        }
      },
      v);
}

// The value as text-line text, appended to `out` quoted as needed; texts are not copied first.
void AppendValueText(std::string& out, const FieldValue& v);

size_t Utf8Length(std::string_view s, size_t i) {
  char32_t cp;
  return base::Utf8SequenceLength(s, i, cp);
}

// Eight bytes at a time: a text line carries every frame's bytes at info level, and nearly all of a
// line is printable ASCII that stands as it is. Each mask below marks the bytes of a word that are of its
// kind; a borrow may mark a byte above a true one, never one below, so the lowest mark is exact.
static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
uint64_t Below(uint64_t x, unsigned char n) { return (x - kOnes * n) & ~x & kHighs; }  // n <= 0x80
uint64_t Equal(uint64_t x, unsigned char v) {
  const uint64_t y = x ^ (kOnes * v);
  return (y - kOnes) & ~y & kHighs;
}

// What a value's text may hold as it is: printable ASCII, without '=' and '"' when it stands bare, without
// '"' and '\\' inside quotes; beyond ASCII, valid UTF-8 sequences.
template <bool kQuoted>
bool Stops(unsigned char c) {
  if constexpr (kQuoted) return c < ' ' || c == '"' || c == '\\' || c >= 0x7F;
  return c <= ' ' || c == '=' || c == '"' || c >= 0x7F;
}
template <bool kQuoted>
uint64_t StopMask(uint64_t x) {
  if constexpr (kQuoted) return (x & kHighs) | Below(x, ' ') | Equal(x, '"') | Equal(x, '\\') | Equal(x, 0x7F);
  return (x & kHighs) | Below(x, '!') | Equal(x, '=') | Equal(x, '"') | Equal(x, 0x7F);
}

// The index of the first byte from `i` that the text cannot hold as it is (kQuoted: inside quotes), or
// s.size().
template <bool kQuoted>
size_t SkipPlain(std::string_view s, size_t i) {
  const size_t n = s.size();
  for (;;) {
    for (;; i += 8) {
      if (i + 8 > n) {
        while (i < n && !Stops<kQuoted>(static_cast<unsigned char>(s[i]))) ++i;
        break;
      }
      uint64_t x;
      std::memcpy(&x, s.data() + i, sizeof x);
      if (const uint64_t m = StopMask<kQuoted>(x); m != 0) {
        i += static_cast<size_t>(std::countr_zero(m)) / 8;
        break;
      }
    }
    // A run of multi-byte characters (Chinese text: three bytes each, nearly all led by E1..EC or EE..EF,
    // which need no check beyond their two continuation bytes).
    while (i < n && static_cast<unsigned char>(s[i]) >= 0x80) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0xE1 && c != 0xED && c <= 0xEF && i + 3 <= n && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
        i += 3;
        continue;
      }
      const size_t len = Utf8Length(s, i);
      if (len == 0) return i;
      i += len;
    }
    if (i == n || Stops<kQuoted>(static_cast<unsigned char>(s[i]))) return i;
  }
}

bool NeedsQuoting(std::string_view s) { return s.empty() || SkipPlain<false>(s, 0) != s.size(); }

void AppendText(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // Runs of characters that stand as they are are copied whole; only what needs escaping is written alone.
  size_t run = 0;
  for (size_t i = SkipPlain<true>(s, 0); i < s.size(); i = SkipPlain<true>(s, i)) {
    const unsigned char c = static_cast<unsigned char>(s[i]);  // not valid UTF-8 when >= 0x80
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void AppendKey(std::string& out, std::string_view key) {
  if (!out.empty()) out.push_back(' ');
  out.append(key);
  out.push_back('=');
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  AppendText(out, value);
}

void AppendValueText(std::string& out, const FieldValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          std::string text;
          if (!base::json::AppendDouble(text, x)) text = std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf");
          AppendText(out, text);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          AppendText(out, x.text);
        } else {
          char digits[24];
          auto [end, ec] = std::to_chars(digits, digits + sizeof digits, x);
          out.append(digits, end);
        }
      },
      v);
}

// The text time of `t` with milliseconds. The whole-second part, offset included, is kept per thread
// and made again only when the second (or the zone) changes: a busy process writes thousands of lines a
// second.
void AppendTextTime(std::string& out, base::Time t) {
  struct Cached {
    int64_t second = std::numeric_limits<int64_t>::min();
    uint64_t zone = 0;  // the time zone's generation: a change of zone is seen at once
    std::string text;   // RFC 3339 of that second, no fraction
  };
  thread_local Cached cached;
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t second = secs.time_since_epoch().count();
  const uint64_t zone = base::TimeZoneGeneration();
  if (second != cached.second || zone != cached.zone) {
    cached.text = base::FormatRFC3339(base::Time(secs));
    cached.second = second;
    cached.zone = zone;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  constexpr size_t kSecondsEnd = 19;  // "YYYY-MM-DDTHH:MM:SS"
  const std::string_view whole = cached.text;
  out.append(whole.substr(0, kSecondsEnd));
  const char frac[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                        static_cast<char>('0' + ms % 10)};
  out.append(frac, sizeof frac);
  out.append(whole.substr(kSecondsEnd));
}

}  // namespace

std::string FormatJSONLine(base::Time t, Severity s, std::string_view msg, const Fields& fields) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("time");
  w.String(base::FormatRFC3339Nano(t));
  w.Key("level");
  w.String(SeverityName(s));
  w.Key("msg");
  w.String(msg);
  for (const LogField& f : fields) {
    w.Key(f.key);
    WriteValue(w, f.value);
  }
  w.EndObject();
  std::string line = w.Take();  // a NaN field is written as null; the line still goes out
  line.push_back('\n');
  return line;
}

void AppendTextLine(std::string& out, base::Time t, Severity s, std::string_view msg, const Fields& fields) {
  out.append("time=");  // the time never needs quoting
  AppendTextTime(out, t);
  AppendPair(out, "level", SeverityName(s));
  AppendPair(out, "msg", msg);
  for (const LogField& f : fields) {
    AppendKey(out, f.key);
    AppendValueText(out, f.value);
  }
  out.push_back('\n');
}

}  // namespace logger
