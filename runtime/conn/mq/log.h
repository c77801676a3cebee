// The transports' single way of writing a log line.
#pragma once

#include <string_view>

#include "runtime/conn/mq/transport.h"

namespace mq {

// Hands the line to `sink`, or when none was given to the default logger.
void Emit(const LogSink& sink, logger::Severity severity, std::string_view message);

}  // namespace mq
