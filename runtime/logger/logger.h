// Logger: structured log lines (time, severity, message, named fields) in JSON or key=value text, to
// standard output, standard error or a rotating file. Messages are formatted with fmt ("{}").
//
// A process-wide default logger exists from start-up (text lines on standard error, information
// level, empty syslog); InitLogger replaces it. Loggers derived from a logger (WithContext,
// WithField, NewData) share its level holder, so SetLevel reaches loggers made earlier. Loggers are
// cheap values; every operation is thread-safe and each line is written whole.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "runtime/logger/config.h"
#include "runtime/logger/context.h"
#include "runtime/logger/field.h"
#include "runtime/logger/level.h"
#include "runtime/logger/sink.h"

namespace logger {

// What loggers derived from one another share: destination, format, clock and level holder.
struct Core {
  std::shared_ptr<Sink> sink;
  bool json = false;
  const base::Clock* clock = &base::SystemClock();
  std::shared_ptr<std::atomic<int>> level;  // holds a Severity
};

class Logger {
 public:
  Logger(std::shared_ptr<const Core> core, logger::Syslog syslog);

  // Whether a line at configured level number `level` (0..5) would be written.
  bool IsLevelEnabled(int64_t level) const { return Enabled(SeverityOfLevel(level)); }
  bool Enabled(Severity s) const { return static_cast<int>(s) >= core_->level->load(std::memory_order_relaxed); }
  // Writes out the lines the sink still holds (its batch).
  void Flush() const;
  // Changes the level shared with every logger derived from the same origin.
  void SetLevel(int64_t level) const {
    core_->level->store(static_cast<int>(SeverityOfLevel(level)), std::memory_order_relaxed);
  }
  const logger::Syslog& syslog() const { return syslog_; }

  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const { Logf(Severity::kDebug, f, std::forward<A>(a)...); }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const { Logf(Severity::kInfo, f, std::forward<A>(a)...); }
  template <typename... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const { Logf(Severity::kInfo, f, std::forward<A>(a)...); }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const { Logf(Severity::kWarn, f, std::forward<A>(a)...); }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const { Logf(Severity::kError, f, std::forward<A>(a)...); }
  // Writes at error severity, then ends the process with exit status 1.
  template <typename... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Write(Severity::kError, fmt::format(f, std::forward<A>(a)...));
    Exit();
  }

  // The values printed with single spaces between them.
  template <typename... A>
  void Debugln(const A&... a) const { Logln(Severity::kDebug, a...); }
  template <typename... A>
  void Infoln(const A&... a) const { Logln(Severity::kInfo, a...); }
  template <typename... A>
  void Println(const A&... a) const { Logln(Severity::kInfo, a...); }
  template <typename... A>
  void Warnln(const A&... a) const { Logln(Severity::kWarn, a...); }
  template <typename... A>
  void Errorln(const A&... a) const { Logln(Severity::kError, a...); }
  template <typename... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    Write(Severity::kError, Join(a...));
    Exit();
  }

  // The message with the fields of `ctx` (after this logger's own fields).
  template <typename... A>
  void DebugContext(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Severity::kDebug)) WithContext(ctx).Write(Severity::kDebug, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void InfoContext(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Severity::kInfo)) WithContext(ctx).Write(Severity::kInfo, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void WarnContext(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Severity::kWarn)) WithContext(ctx).Write(Severity::kWarn, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void ErrorContext(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Severity::kError)) WithContext(ctx).Write(Severity::kError, fmt::format(f, std::forward<A>(a)...));
  }

  // A logger whose lines also carry the fields of `ctx`.
  Logger WithContext(const base::Context& ctx) const { return WithFields(ContextFields(ctx)); }
  // A logger with the fields key1=value1, key2=value2, ... added (a key given again replaces its value).
  template <typename... KV>
  Logger WithField(KV&&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "WithField takes key, value pairs");
    Fields f;
    AddPairs(f, std::forward<KV>(kv)...);
    return WithFields(std::move(f));
  }
  template <typename T>
  Logger NewData(const T& v) const { return WithFields(Fields{LogField{"data", ToFieldValue(v)}}); }
  template <typename T>
  Logger NewDataContext(const base::Context& ctx, const T& v) const {
    Fields f = ContextFields(ctx);
    f.push_back(LogField{"data", ToFieldValue(v)});
    return WithFields(std::move(f));
  }
  Logger WithFields(Fields more) const;

  // Writes one line at severity `s` when enabled.
  void Write(Severity s, std::string_view msg) const;

 private:
  template <typename... A>
  void Logf(Severity s, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(s)) return;
    // The message is formatted into inline storage: most messages fit and allocate nothing.
    fmt::memory_buffer msg;
    fmt::format_to(fmt::appender(msg), f, std::forward<A>(a)...);
    Write(s, std::string_view(msg.data(), msg.size()));
  }
  template <typename... A>
  void Logln(Severity s, const A&... a) const {
    if (Enabled(s)) Write(s, Join(a...));
  }
  template <typename... A>
  static std::string Join(const A&... a) {
    std::string out;
    ((out += (out.empty() ? "" : " "), out += fmt::format("{}", a)), ...);
    return out;
  }
  static void AddPairs(Fields&) {}
  template <typename K, typename V, typename... Rest>
  static void AddPairs(Fields& f, K&& k, V&& v, Rest&&... rest) {
    f.push_back(LogField{std::string(std::string_view(k)), ToFieldValue(v)});
    AddPairs(f, std::forward<Rest>(rest)...);
  }
  // Writes out what the sink holds, then ends the process with exit status 1.
  [[noreturn]] void Exit() const;

  std::shared_ptr<const Core> core_;
  std::shared_ptr<const Fields> fields_;
  logger::Syslog syslog_;
};

// A logger writing to `sink` in JSON (`json`) or text lines at configured level `level`.
Logger NewLogger(std::shared_ptr<Sink> sink, bool json, int64_t level, logger::Syslog syslog = {},
                 const base::Clock* clock = &base::SystemClock());

// Builds the logger the settings describe (destination: "file" with a path → rotating file, "stderr",
// else standard output; format: exactly "json" → JSON lines, else text) and makes it the default.
void InitLogger(const Config& cfg);

// The default logger, and its replacement (tests and InitLogger).
Logger Default();
void SetDefault(Logger l);

// On the default logger.
void SetLevel(int64_t level);
bool IsLevelEnabled(int64_t level);

template <typename... A>
void Debugf(fmt::format_string<A...> f, A&&... a) { Default().Debugf(f, std::forward<A>(a)...); }
template <typename... A>
void Infof(fmt::format_string<A...> f, A&&... a) { Default().Infof(f, std::forward<A>(a)...); }
template <typename... A>
void Warnf(fmt::format_string<A...> f, A&&... a) { Default().Warnf(f, std::forward<A>(a)...); }
template <typename... A>
void Errorf(fmt::format_string<A...> f, A&&... a) { Default().Errorf(f, std::forward<A>(a)...); }
template <typename... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) { Default().Fatalf(f, std::forward<A>(a)...); }
template <typename... A>
void Errorln(const A&... a) { Default().Errorln(a...); }
template <typename... A>
void DebugContext(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) {
  Default().DebugContext(ctx, f, std::forward<A>(a)...);
}
template <typename... A>
void InfoContext(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) {
  Default().InfoContext(ctx, f, std::forward<A>(a)...);
}
template <typename... A>
void WarnContext(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) {
  Default().WarnContext(ctx, f, std::forward<A>(a)...);
}
inline Logger WithContext(const base::Context& ctx) { return Default().WithContext(ctx); }
template <typename... KV>
Logger WithField(KV&&... kv) { return Default().WithField(std::forward<KV>(kv)...); }
template <typename T>
Logger NewDataContext(const base::Context& ctx, const T& v) { return Default().NewDataContext(ctx, v); }

}  // namespace logger
