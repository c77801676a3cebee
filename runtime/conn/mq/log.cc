#include "runtime/conn/mq/log.h"

#include <cstdio>

#include <fmt/format.h>

namespace mq {

namespace {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "ERROR";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kDebug: return "DEBUG";
  }
  return "INFO";
}

}  // namespace

void Emit(const LogSink& sink, LogLevel level, std::string_view message) {
  if (sink) {
    sink(level, message);
    return;
  }
  fmt::print(stderr, "level={} msg=\"{}\"\n", LevelName(level), message);
}

}  // namespace mq
