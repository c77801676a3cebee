#include "runtime/logger/format.h"

#include <charconv>
#include <chrono>
#include <cmath>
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

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
    } else {
      size_t n = Utf8Length(s, i);
      if (n == 0) return true;
      i += n;
    }
  }
  return false;
}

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
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (size_t n = Utf8Length(s, i); n > 0) {
        i += n;
        continue;
      }
    } else if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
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
