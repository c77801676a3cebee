// A test program: sets the configuration from `key=value` arguments, builds the runtime with NewApp and
// optionally runs it, so tests can watch exit statuses, standard error and the shutdown from outside.
//
//   serviceId= driverId= driverName= project= mqType= kafka=mock|BROKERS logLevel=N
//   run=stop-ok|stop-error|stop-hangs   (without it: print "built" and exit 0)
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "runtime/conn/mq/kafka_mock.h"
#include "runtime/driver/app/app.h"
#include "runtime/driver/config.h"
#include "test/fakes/scripted_driver.h"

namespace {

// Stop as the argument says; announces on standard output that it was called.
class ProbeDriver final : public fakes::ScriptedDriver {
 public:
  explicit ProbeDriver(std::string how) : how_(std::move(how)) {}
  base::Status Stop(const base::Context&, driver::App&) override {
    std::printf("driver stop\n");
    std::fflush(stdout);
    if (how_ == "stop-hangs") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return how_ == "stop-error" ? base::Errorf("boom") : base::Status::Ok();
  }

 private:
  std::string how_;
};

}  // namespace

int main(int argc, char** argv) {
  driver::BlockStopSignals();
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (eq != std::string::npos) args[a.substr(0, eq)] = a.substr(eq + 1);
  }
  using driver::Cfg;
  Cfg.ServiceID = args["serviceId"];
  Cfg.Driver.ID = args["driverId"];
  Cfg.Driver.Name = args["driverName"];
  Cfg.Project = args["project"];
  Cfg.MQ.Type = args.count("mqType") ? args["mqType"] : "kafka";
  Cfg.MQ.MQTT.Password = "probe-secret-mqtt";
  Cfg.MQ.Rabbit.Password = "probe-secret-rabbit";
  Cfg.Log.Output = "stdout";
  Cfg.Log.Format = "json";
  Cfg.Log.Level = args.count("logLevel") ? static_cast<uint32_t>(std::stoul(args["logLevel"])) : 5;
  Cfg.DriverGrpc = {"127.0.0.1", 1, {std::chrono::milliseconds(100), 1}, std::chrono::milliseconds(50),
                    std::chrono::seconds(1), 4};
  std::unique_ptr<mq::testing::MockKafka> kafka;
  if (args["kafka"] == "mock") {
    kafka = std::make_unique<mq::testing::MockKafka>();
    Cfg.MQ.Kafka.Brokers = {kafka->bootstraps()};
  } else if (!args["kafka"].empty()) {
    Cfg.MQ.Kafka.Brokers = {args["kafka"]};
    Cfg.MQ.Kafka.ConnectTimeout = std::chrono::milliseconds(500);
  }

  std::shared_ptr<driver::RuntimeApp> app = driver::NewApp();
  std::printf("built\n");
  std::fflush(stdout);
  if (args["run"].empty()) return 0;
  app->Start(std::make_shared<ProbeDriver>(args["run"]));
}
