#include "runtime/logger/format.h"

#include <cmath>

#include "pkg/base/json_writer.h"
#include "pkg/base/rfc3339.h"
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

std::string TextOf(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          std::string out;
          if (!base::json::AppendDouble(out, x)) out = std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf");
          return out;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          return x.text;
        } else {
          return std::to_string(x);
        }
      },
      v);
}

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

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(key);
  out.push_back('=');
  AppendText(out, value);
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

std::string FormatTextLine(base::Time t, Severity s, std::string_view msg, const Fields& fields) {
  std::string line;
  AppendPair(line, "time", base::FormatRFC3339Millis(t));
  AppendPair(line, "level", SeverityName(s));
  AppendPair(line, "msg", msg);
  for (const LogField& f : fields) AppendPair(line, f.key, TextOf(f.value));
  line.push_back('\n');
  return line;
}

}  // namespace logger
