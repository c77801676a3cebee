/*
 * Turns a severity, a message and a logger's fields into one formatted line and hands it to a
 * sink. Loggers are immutable apart from the level: adding fields makes a new logger with its own
 * field list but the same core, which holds sink, format, clock and level. The process-wide
 * default sits in an atomic slot, is built on first use and is swapped whole, so a reader gets
 * either the old logger or the new one.
 */
#include "runtime/logger/logger.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/logger/format.h"
#include "runtime/logger/rotating_file.h"

namespace logger {

namespace {

constexpr int64_t kDefaultRotationMB = 100;
constexpr size_t kKeptLineBytes = 16 * 1024;  // a thread keeps a line buffer up to this size

// The default logger; replaced whole, read without a lock on every global logging call.
std::atomic<std::shared_ptr<const Logger>>& DefaultSlot() {
  static auto* slot =  // lives for the whole process
      new std::atomic<std::shared_ptr<const Logger>>(std::make_shared<const Logger>(NewLogger(StderrSink(), false, 4)));
  return *slot;
}

}  // namespace

Logger::Logger(std::shared_ptr<const Core> core, logger::Syslog syslog)
    : core_(std::move(core)), fields_(std::make_shared<const Fields>()), syslog_(std::move(syslog)) {}

// The list is copied because other loggers may share it. A repeated key keeps its first position:
// a=1 b=2 with a=3 added gives a=3 b=2.
Logger Logger::WithFields(Fields more) const {
  if (more.empty()) return *this;
  auto merged = std::make_shared<Fields>(*fields_);
  for (LogField& f : more) {
    auto it = std::find_if(merged->begin(), merged->end(), [&](const LogField& g) { return g.key == f.key; });
    if (it != merged->end()) {
      it->value = std::move(f.value);
    } else {
      merged->push_back(std::move(f));
    }
  }
  Logger out = *this;
  out.fields_ = std::move(merged);
  return out;
}

void Logger::Write(Severity s, std::string_view msg) const {
  if (!Enabled(s)) return;
  base::Time now = core_->clock->Now();
  if (core_->json) {
    core_->sink->Write(FormatJSONLine(now, s, msg, *fields_));
    return;
  }
  // Text lines are built in one buffer per thread, so a line costs no allocation once the buffer has grown.
  thread_local std::string line;
  line.clear();
  AppendTextLine(line, now, s, msg, *fields_);
  core_->sink->Write(line);
  // clear() keeps the capacity, so without the swap one huge line would pin its memory for the
  // thread's lifetime.
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
}

// The explicit flush matters because the default slot is never destroyed, so std::exit runs no
// destructor for it.
void Logger::Exit() const {
  core_->sink->Flush();
  std::exit(1);
}

void Logger::Flush() const { core_->sink->Flush(); }

Logger NewLogger(std::shared_ptr<Sink> sink, bool json, int64_t level, logger::Syslog syslog,
                 const base::Clock* clock) {
  auto core = std::make_shared<Core>();
  core->sink = std::move(sink);
  core->json = json;
  core->clock = clock;
  core->level = std::make_shared<std::atomic<int>>(static_cast<int>(SeverityOfLevel(level)));
  return Logger(std::move(core), std::move(syslog));
}

void InitLogger(const Config& cfg) {
  std::shared_ptr<Sink> sink;
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    RotatingFileOptions opts;
    opts.path = cfg.OutputFile;
    // The setting is in megabytes; 0 or less gives 100 * 1024 * 1024 = 104857600 bytes.
    opts.max_bytes = (cfg.RotationSize > 0 ? cfg.RotationSize : kDefaultRotationMB) * 1024 * 1024;
    opts.max_backups = cfg.RotationCount;
    opts.max_age_days = cfg.MaxAge;
    sink = std::make_shared<RotatingFile>(std::move(opts));
  } else if (cfg.Output == "stderr") {
    sink = StderrSink();
  } else {
    sink = StdoutSink();
  }
  SetDefault(NewLogger(std::move(sink), cfg.Format == "json", cfg.Level, cfg.Syslog));
}

Logger Default() { return *DefaultSlot().load(); }

void SetDefault(Logger l) { DefaultSlot().store(std::make_shared<const Logger>(std::move(l))); }

// Default() returns a copy, but the copy points at the same level holder, so the change lasts.
void SetLevel(int64_t level) { Default().SetLevel(level); }

bool IsLevelEnabled(int64_t level) { return Default().IsLevelEnabled(level); }

}  // namespace logger
