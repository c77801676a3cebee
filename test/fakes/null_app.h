// An App whose every operation succeeds and does nothing: the base of the test and benchmark doubles,
// which override the operations they observe.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "runtime/driver/contracts.h"

namespace fakes {

// Drops what it is given and answers status calls with a default-constructed status, so code under
// test can log, write points or raise warnings with nothing behind it. The object holds no state:
// calls from several threads cannot disturb each other, and nothing can be read back afterwards. A
// double that has to observe one call overrides that method and inherits the rest. Start is the
// exception, as it ends the process.
class NullApp : public driver::App {
 public:
  // Success does not mean a device was found: the output value stays as the caller passed it.
  base::Status FindDevice(const base::Context&, const std::string&, const std::string&, base::json::Value&) override {
    return base::Status();
  }
  std::string GetProjectId() override { return ""; }
  void LogDebug(const std::string&, const std::string&, const entity::Any&) override {}
  void LogError(const std::string&, const std::string&, const entity::Any&) override {}
  void LogInfo(const std::string&, const std::string&, const entity::Any&) override {}
  void LogWarn(const std::string&, const std::string&, const entity::Any&) override {}
  base::Status RunLog(const base::Context&, const entity::Log&) override { return base::Status(); }
  // Doubles never run a driver.
  [[noreturn]] void Start(std::shared_ptr<driver::Driver>) override { std::abort(); }
  base::Status UpdateTableData(const base::Context&, const std::string&, const std::string&,
                               const std::map<std::string, entity::Any>&) override {
    return base::Status();
  }
  base::Status WriteEvent(const base::Context&, const entity::Event&) override { return base::Status(); }
  base::Status WritePoints(const base::Context&, const entity::Point&) override { return base::Status(); }
  base::Status WriteWarning(const base::Context&, const entity::Warn&) override { return base::Status(); }
  base::Status WriteWarningRecovery(const base::Context&, const std::string&, const std::string&,
                                    const entity::WarnRecovery&) override {
    return base::Status();
  }
};

}  // namespace fakes
