// manager-sim: a stand-in driver manager for running the driver without the platform. Serves
// DriverService on --listen, sends the --instance configuration whenever the driver opens its start
// stream, prints what the driver reports as JSON lines on standard output, and takes operator
// requests on the HTTP control port (see control.h). Stops on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "pkg/base/json_value.h"
#include "runtime/driver/duration.h"
#include "tools/common/flags.h"
#include "tools/manager-sim/control.h"
#include "tools/manager-sim/manager.h"
#include "tools/manager-sim/records.h"

namespace {

const char kUsage[] =
    "usage: manager-sim [--listen 127.0.0.1:9224] [--instance FILE] [--records FILE]\n"
    "                   [--control 127.0.0.1:9225] [--health SERVING] [--reply-timeout 30s]\n"
    "                   [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "manager-sim: %s\n%s", why.c_str(), kUsage);
  return 2;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("cannot read {}", path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Errorf("cannot read {}", path);
  return text.str();
}

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the mask, so the signals reach only sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A shell starts background jobs with SIGINT ignored, and POSIX leaves open whether a blocked signal
  // that is ignored stays pending for sigwait; with the default action it does, and that action never
  // runs while the signals are blocked.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);

  std::map<std::string, std::string> flags = {{"listen", "127.0.0.1:9224"}, {"instance", ""},
                                              {"records", ""},  {"control", "127.0.0.1:9225"},
                                              {"health", "SERVING"}, {"reply-timeout", "30s"},
                                              {"tls-cert", ""},      {"tls-key", ""},
                                              {"tls-client-ca", ""}};
  if (std::string bad = tools::ParseFlags(argc, argv, flags); bad == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  } else if (!bad.empty()) {
    return Usage(bad);
  }

  managersim::Options options;
  options.listen = flags["listen"];
  options.tls = {flags["tls-cert"], flags["tls-key"], flags["tls-client-ca"]};
  if (options.tls.certFile.empty() != options.tls.keyFile.empty()) return Usage("--tls-cert and --tls-key go together");
  if (options.tls.certFile.empty() && !options.tls.clientCAFile.empty()) return Usage("--tls-client-ca needs --tls-cert");
  options.print = PrintLine;
  std::string instance;
  if (!flags["instance"].empty()) {
    auto text = ReadFile(flags["instance"]);
    if (!text) return Usage(text.error().message());
    if (auto doc = base::json::Parse(*text); !doc) {
      return Usage("--instance " + flags["instance"] + ": " + doc.error().message());
    }
    instance = *text;
  }
  options.instance = instance;
  if (!flags["records"].empty()) {
    auto text = ReadFile(flags["records"]);
    if (!text) return Usage(text.error().message());
    auto records = managersim::ParseRecords(*text);
    if (!records) return Usage("--records " + flags["records"] + ": " + records.error().message());
    options.records = std::move(*records);
  }
  auto health = managersim::ParseHealth(flags["health"]);
  if (!health) return Usage("--health must be SERVING, NOT_SERVING, SERVICE_UNKNOWN or UNKNOWN");
  auto timeout = driver::ParseDuration(flags["reply-timeout"]);
  if (!timeout || timeout->count() <= 0) return Usage("--reply-timeout must be a positive duration such as 30s");
  auto control_addr = managersim::SplitHostPort(flags["control"]);
  if (!control_addr) return Usage("--control: " + control_addr.error().message());
  if (!managersim::IsLoopbackHost(control_addr->first)) {
    std::fprintf(stderr,
                 "manager-sim: warning: the control port %s is reachable from other machines; whoever "
                 "reaches it can send commands to devices\n",
                 flags["control"].c_str());
  }

  auto manager = managersim::Manager::Start(std::move(options));
  if (!manager) {
    std::fprintf(stderr, "manager-sim: %s\n", manager.error().message().c_str());
    return 1;
  }
  (*manager)->SetHealth(*health);
  managersim::ControlOptions control_options;
  control_options.listen = flags["control"];
  control_options.replyTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout);
  control_options.instance = instance;
  auto control = managersim::Control::Start(**manager, control_options);
  if (!control) {
    std::fprintf(stderr, "manager-sim: %s\n", control.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "manager-sim: driver manager on %s (port %d), control on %s (port %d)\n",
               flags["listen"].c_str(), (*manager)->port(), flags["control"].c_str(), (*control)->port());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "manager-sim: stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  // The manager first: that ends the control requests still waiting for a reply.
  (*manager)->Shutdown();
  (*control)->Stop();
  return 0;
}
