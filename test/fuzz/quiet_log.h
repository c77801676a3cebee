// A default logger that formats every line, down to debug, and drops it: the targets exercise the log
// lines that hostile input brings about without filling the fuzzer's output.
#pragma once

#include <memory>
#include <string_view>

#include "runtime/logger/logger.h"

namespace fuzz {

class DropSink final : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

inline void QuietDefaultLogger() {
  static const bool set = [] {
    logger::SetDefault(logger::NewLogger(std::make_shared<DropSink>(), true, 5));
    return true;
  }();
  (void)set;
}

}  // namespace fuzz
