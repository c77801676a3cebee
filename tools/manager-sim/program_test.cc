// The manager-sim program as built: flags, the JSON lines on standard output, the control port, and
// stopping on a signal.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tools/manager-sim/test_driver.h"

namespace managersim {
namespace {

using namespace managersim::testdriver;
using namespace std::chrono_literals;

// Reads whole lines from a pipe, waiting at most kWait for each.
class LineReader {
 public:
  // Takes over `fd` and closes it on destruction, so the caller must not close it as well.
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() { close(fd_); }
  std::optional<std::string> Next() {
    // One deadline covers the whole line, even when it arrives in several pieces.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      // A single read may bring several lines. The rest stays in the buffer and later calls return
      // it without touching the pipe.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is tested first because poll takes a negative timeout as "wait for
      // ever".
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      // Zero means that the writing end is closed. Text without a final line break is then not
      // returned as a line.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// The program in a child process with its standard output and error on pipes.
class Program {
 public:
  // `ignore_stop_signals`: start it with SIGINT and SIGTERM ignored, as a shell starts background jobs.
  Program(const std::vector<std::string>& args, bool ignore_stop_signals) {
    std::vector<std::string> all = {MANAGER_SIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `all`, which must not change until exec. The array
    // is built before the fork because allocating memory is not allowed in the child.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {  // only async-signal-safe calls until exec
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      // An ignored signal stays ignored across exec, whereas a handler would be reset, so the
      // program really starts in this state.
      if (ignore_stop_signals) {
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
      }
      execv(argv[0], argv.data());
      // Reached only when exec failed. _exit skips the exit handlers and buffered output that the
      // child copied from the test process.
      _exit(127);
    }
    // The parent must give up its copies of the write ends, or its readers would never see the end
    // of the output after the child has gone.
    close(out[1]);
    close(err[1]);
    out_.emplace(out[0]);
    err_.emplace(err[0]);
  }
  ~Program() {
    // Once Wait has collected the child its number may belong to another process, so it must not
    // be signalled again.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  LineReader& out() { return *out_; }
  LineReader& err() { return *err_; }
  pid_t pid() const { return pid_; }

  // The exit status, or nullopt when it has not ended within kWait (or ended by a signal).
  std::optional<int> Wait() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child is still running, so this polls every 10 ms.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    // Set before the status is examined, since a child ended by a signal has been collected too.
    exited_ = true;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  // Optional because the pipes exist only once the constructor body has run.
  std::optional<LineReader> out_, err_;
};

TEST(Program, ServesPrintsAndStopsOnASignal) {
  const std::string instance = ::testing::TempDir() + "manager_sim_instance.json";
  std::ofstream(instance) << R"({"id":"inst-1"})";
  struct Case {
    int signal;
    bool ignored_at_start;
  };
  // Each signal is tried with both starting states. The ignored ones show that the program sets up
  // its own handling instead of relying on what it inherits.
  for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGINT, true}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignored_at_start ? ", ignored at start" : ""));
    Program p({"--listen", "127.0.0.1:0", "--control", "127.0.0.1:0", "--instance", instance}, c.ignored_at_start);
    auto banner = p.err().Next();
    ASSERT_TRUE(banner);
    int grpc_port = 0, control_port = 0;
    // Port 0 lets the system choose, so the real ports are known only from this line. Both numbers
    // must be read for the result to be 2.
    ASSERT_EQ(std::sscanf(banner->c_str(), "manager-sim: driver manager on 127.0.0.1:0 (port %d), control on 127.0.0.1:0 (port %d)",
                          &grpc_port, &control_port),
              2)
        << *banner;

    RawDriver d(grpc_port);
    auto start = d.Open(&Stub::StartStream, {{"drivername", "6431"}});
    driver::StartRequest in;
    ASSERT_TRUE(start.rw->Read(&in));
    EXPECT_EQ(in.config(), R"({"id":"inst-1"})");
    driver::StartResult reply;
    reply.set_request(in.request());
    reply.set_message(R"({"code":200,"error":"","result":null})");
    ASSERT_TRUE(start.rw->Write(reply));
    // Standard output is read in order: the opening has to be printed before the reply to the
    // automatic start.
    EXPECT_EQ(p.out().Next(),
              R"({"kind":"streamOpen","stream":"StartStream","serviceId":"","projectId":"","driverId":"","driverName":"d1"})");
    EXPECT_EQ(p.out().Next(), R"({"kind":"startReply","stream":"StartStream","request":")" + in.request() +
                                  R"(","reply":{"code":200,"error":"","result":null}})");

    httplib::Client http("127.0.0.1", control_port);
    auto status = http.Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_NE(status->body.find(R"("openStreams":1,)"), std::string::npos) << status->body;

    ASSERT_EQ(kill(p.pid(), c.signal), 0);
    // Exit status 0 means an orderly stop; death by the signal itself would give nullopt.
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_FALSE(start.rw->Read(&in));
  }
}

TEST(Program, RefusesBadFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // first line on standard error
  };
  // Each row breaks one rule. "0s" is a readable duration but not positive, "9225" has no host
  // part, and the TLS rows give one flag without the one it depends on.
  const Case cases[] = {
      {{"--bogus", "1"}, "manager-sim: unknown flag --bogus"},
      {{"--listen"}, "manager-sim: missing value for --listen"},
      {{"--health", "serving"}, "manager-sim: --health must be SERVING, NOT_SERVING, SERVICE_UNKNOWN or UNKNOWN"},
      {{"--reply-timeout", "0s"}, "manager-sim: --reply-timeout must be a positive duration such as 30s"},
      {{"--control", "9225"}, "manager-sim: --control: bad address \"9225\": want HOST:PORT"},
      {{"--records", "/nonexistent/records.json"}, "manager-sim: cannot read /nonexistent/records.json"},
      {{"--tls-cert", "/certs/server.pem"}, "manager-sim: --tls-cert and --tls-key go together"},
      {{"--tls-client-ca", "/certs/ca.pem"}, "manager-sim: --tls-client-ca needs --tls-cert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Program p(c.args, false);
    EXPECT_EQ(p.err().Next(), c.error);
    // Bad flags end the program with status 2, unlike the 0 of a stop by signal.
    EXPECT_EQ(p.Wait(), 2);
  }
}

}  // namespace
}  // namespace managersim
