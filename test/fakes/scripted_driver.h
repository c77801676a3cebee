// A Driver whose operations do what a test scripts (or succeed with nothing), recording every call.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/driver/contracts.h"

namespace fakes {

// Each operation first appends a Call to a list, then runs its script if one is set, or else
// returns a default. Because recording comes first, a call is listed even while its script still
// blocks or after it fails. The mutex guards the list alone; scripts run outside it, so a script
// may itself use Calls().
class ScriptedDriver : public driver::Driver {
 public:
  using Op = std::function<base::Result<entity::Any>(const base::Context&, const std::string& arg)>;

  // Scripts, each optional; `arg` is the command text (run, write-tag, batch-run), the body (debug,
  // HTTP proxy) or the configuration (start). Set them before the driver is used.
  Op run, write_tag, batch_run, debug, http_proxy;
  std::function<base::Status(const base::Context&, const std::string& config)> start;
  std::function<base::Result<std::string>()> schema;

  // Filled by position, so the order of the fields matters; those left out stay empty, as ids and
  // headers do for {"Run", cmd, table, id, serial}.
  struct Call {
    std::string op;
    std::string arg;
    std::string table, id, serial_no;  // of command requests
    std::vector<std::string> ids;      // batch run
    driver::HeaderMap headers;         // HTTP proxy
  };
  // Returns a copy, so a test can walk it while other threads still record.
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  base::Result<entity::Any> BatchRun(const base::Context& ctx, driver::App&, const entity::BatchCommand& c) override {
    record({"BatchRun", c.Cmd, c.Table, "", c.SerialNo, c.Ids, {}});
    return batch_run ? batch_run(ctx, c.Cmd) : entity::Any();
  }
  base::Result<entity::Any> Debug(const base::Context& ctx, driver::App&, const std::string& body) override {
    record({"Debug", body});
    return debug ? debug(ctx, body) : entity::Any();
  }
  base::Result<entity::Any> HttpProxy(const base::Context& ctx, driver::App&, const std::string& type,
                                      const driver::HeaderMap& header, const std::string& body) override {
    // The request's type is kept in `table`.
    record({"HttpProxy", body, type, "", "", {}, header});
    return http_proxy ? http_proxy(ctx, body) : entity::Any();
  }
  base::Result<entity::Any> Run(const base::Context& ctx, driver::App&, const entity::Command& c) override {
    record({"Run", c.Cmd, c.Table, c.Id, c.SerialNo});
    return run ? run(ctx, c.Cmd) : entity::Any();
  }
  base::Result<std::string> Schema(const base::Context&, driver::App&) override {
    record({"Schema", ""});
    // Unscripted, the schema is an empty JSON object rather than empty text.
    return schema ? schema() : std::string("{}");
  }
  base::Status Start(const base::Context& ctx, driver::App&, const std::string& config) override {
    record({"Start", config});
    return start ? start(ctx, config) : base::Status();
  }
  // Has no script: a test can see that it was called but cannot make it fail.
  base::Status Stop(const base::Context&, driver::App&) override {
    record({"Stop", ""});
    return base::Status();
  }
  base::Result<entity::Any> WriteTag(const base::Context& ctx, driver::App&, const entity::Command& c) override {
    record({"WriteTag", c.Cmd, c.Table, c.Id, c.SerialNo});
    return write_tag ? write_tag(ctx, c.Cmd) : entity::Any();
  }

 private:
  void record(Call c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace fakes
