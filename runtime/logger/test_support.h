// Test helpers of the logger: a sink that keeps lines, and a fixed local zone.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/scoped_time_zone.h"
#include "runtime/logger/sink.h"

namespace logger::testing {

class CaptureSink final : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets TZ for the lifetime of the object and restores it afterwards.
using base::testing::ScopedTimeZone;

}  // namespace logger::testing
