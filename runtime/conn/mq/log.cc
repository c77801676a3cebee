/*
 * Gives a log line one destination: a set sink replaces the default logger.
 */
#include "runtime/conn/mq/log.h"

#include "runtime/logger/logger.h"

namespace mq {

void Emit(const LogSink& sink, logger::Severity severity, std::string_view message) {
  if (sink) {
    sink(severity, message);
    return;
  }
  logger::Default().Write(severity, message);
}

}  // namespace mq
