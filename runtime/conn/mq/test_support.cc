/*
 * Gives broker tests their surroundings: settings read from the environment, polling and log
 * waits, brokers that can be stopped and restarted, a relay that can hang or drop connections, and
 * a tally of publish outcomes. The recorders, the relay and the tally are used by several threads
 * at once, so each keeps its changing state under its own mutex and wakes waiters through a
 * condition variable. The broker helpers instead run outside processes and judge them by exit
 * status or by whether the port accepts a connection.
 */
#include "runtime/conn/mq/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mq::testing {

// An empty value counts as unset. The failure recorded is non-fatal, so the caller goes on with ""
// and must cope with it.
std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: run the broker tests through `make test-brokers`";
    return "";
  }
  return v;
}

namespace {

// Fills the four connection fields and leaves the rest of `c` as passed in. With kind "MQTT" the
// host comes from GBT_TEST_MQTT_HOST. A missing port reads as "", which atoi turns into 0.
template <typename Config>
Config FromEnv(const std::string& kind, Config c) {
  std::string prefix = "GBT_TEST_" + kind + "_";
  c.Host = RequireEnv((prefix + "HOST").c_str());
  c.Port = std::atoi(RequireEnv((prefix + "PORT").c_str()).c_str());
  c.Username = RequireEnv((prefix + "USER").c_str());
  c.Password = RequireEnv((prefix + "PASSWORD").c_str());
  return c;
}

}  // namespace

MQTTConfig SharedMQTTConfig() { return FromEnv("MQTT", MQTTConfig{}); }

RabbitMQConfig SharedRabbitConfig() { return FromEnv("AMQP", RabbitMQConfig{}); }

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}-{}", prefix, getpid(), counter.fetch_add(1));
}

// `done` is tested before the clock, so it runs at least once even with a zero timeout, and once
// more after the last sleep. The wait can overrun `timeout` by one 20 ms sleep plus the time
// `done` takes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The sink captures `this`, so the recorder must outlive whatever holds the sink. The text is
// copied, as the view need not last beyond the call.
LogSink LogRecorder::Sink() {
  return [this](logger::Severity, std::string_view message) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(message);
    cv_.notify_all();
  };
}

size_t LogRecorder::Count(std::string_view text) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

// Counts matching lines, not occurrences, and includes lines recorded before the call: a second
// wait for the same text needs a higher `n`.
bool LogRecorder::WaitForLines(std::string_view text, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t c = 0;
    for (const auto& l : lines_) c += l.find(text) != std::string::npos;
    return c >= n;
  });
}

std::vector<std::string> LogRecorder::Lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Runs rabbitmqctl `args` against the shared node; true when it succeeded.
bool RabbitCtl(const std::string& args) {
  const std::string ctl = RequireEnv("GBT_TEST_AMQP_CTL");
  // system() returns 0 only when the shell ran the command and it exited with 0.
  return !ctl.empty() && std::system((ctl + " " + args).c_str()) == 0;
}

}  // namespace

SharedRabbitRestart::~SharedRabbitRestart() {
  if (stopped_) Start();
}

bool SharedRabbitRestart::Stop() {
  // Set before the command runs, so the destructor starts the broker again even if stopping failed
  // halfway.
  stopped_ = true;
  return RabbitCtl("stop_app");
}

bool SharedRabbitRestart::Start() {
  const bool ok = RabbitCtl("start_app");  // returns once the application has booted
  if (ok) stopped_ = false;
  return ok;
}

int FreeLowPort() {
  std::mt19937 rng(std::random_device{}());
  // Stays below 32768, where Linux by default begins handing out ports for outgoing connections,
  // so such a connection is unlikely to take the port between this check and its use. After 200
  // taken ports the result is 0.
  std::uniform_int_distribution<int> dist(20000, 32000);
  for (int i = 0; i < 200; ++i) {
    int port = dist(rng);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

StallingProxy::StallingProxy(std::string host, int port) : host_(std::move(host)), target_(port) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  socklen_t n = sizeof a;
  // Binding to port 0 lets the system choose; getsockname then writes the chosen port back into
  // `a`. On failure port_ stays 0 and no acceptor runs.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ADD_FAILURE() << "proxy listener: " << strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

// The order matters: stopping_ and the shutdowns release relays blocked in a wait, recv or send,
// and shutting the listener down ends accept. The acceptor is joined first because it alone
// appends to threads_ and fds_, which can then be walked without the lock. Descriptors are closed
// last, once no thread uses them.
StallingProxy::~StallingProxy() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int fd : fds_) close(fd);
  close(listener_);
}

void StallingProxy::Stall() {
  std::lock_guard lk(mu_);
  stalled_ = true;
}

void StallingProxy::Cut() {
  std::lock_guard lk(mu_);
  cut_ = true;
  // Shut down rather than closed: relay threads still hold these numbers, and a closed one could
  // be reused for another connection.
  for (int fd : fds_) shutdown(fd, SHUT_RDWR);
}

// Lifts only a cut. Connections already shut down stay dead, and a stall is not ended.
void StallingProxy::Restore() {
  std::lock_guard lk(mu_);
  cut_ = false;
}

int StallingProxy::accepted() {
  std::lock_guard lk(mu_);
  return accepted_;
}

void StallingProxy::Accept() {
  for (;;) {
    int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    {
      std::lock_guard lk(mu_);
      ++accepted_;
      if (cut_) {
        close(client);
        continue;
      }
    }
    int upstream = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(target_);
    inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(client);
      close(upstream);
      continue;
    }
    std::lock_guard lk(mu_);
    // The destructor may have walked fds_ while this thread was connecting upstream, so a pair
    // added now would never be shut down and its relays could block the join.
    if (stopping_) {
      close(client);
      close(upstream);
      return;
    }
    fds_.push_back(client);
    fds_.push_back(upstream);
    threads_.emplace_back([this, client, upstream] { Relay(client, upstream); });
    threads_.emplace_back([this, client, upstream] { Relay(upstream, client); });
  }
}

void StallingProxy::Relay(int from, int to) {
  char buf[16384];
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !stalled_; });
      if (stopping_) return;
    }
    ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n <= 0) {
      // Passes on the end of the stream only; the opposite direction has its own thread and may
      // still carry data.
      shutdown(to, SHUT_WR);
      return;
    }
    {
      std::unique_lock lk(mu_);
      // Checked again because the stall may have begun while recv was blocked: the bytes just read
      // are held back, not forwarded.
      cv_.wait(lk, [this] { return stopping_ || !stalled_; });
      if (stopping_) return;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  }
}

PrivateMosquitto::PrivateMosquitto() {
  char tmpl[] = "/tmp/gbt-mosquitto-XXXXXX";
  dir_ = mkdtemp(tmpl);
  // Chosen once, so every Start() uses the same port and clients can reconnect after a restart.
  port_ = FreeLowPort();
  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "allow_anonymous true\n"
       << "persistence true\n"
       << "persistence_location " << dir_ << "/\n"
       << "queue_qos0_messages true\n"
       << "max_queued_messages 0\n"  // a subscriber that is reconnecting misses nothing
       << "log_dest stdout\n"
       << "user root\n";
}

PrivateMosquitto::~PrivateMosquitto() {
  Stop();
  std::system(fmt::format("rm -rf '{}'", dir_).c_str());
}

bool PrivateMosquitto::Start() {
  std::string conf = dir_ + "/mosquitto.conf";
  std::string log = dir_ + "/log";
  pid_ = fork();
  if (pid_ == 0) {
    // Appending keeps the output of earlier runs, so Log() covers all restarts.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  bool exited = false;
  WaitUntil([&] {
    // A broker that dies early, or exit code 127 when it cannot be executed, ends the wait at
    // once. This call also reaps the child, hence pid_ is reset below so that Stop() does not
    // signal a stale PID.
    exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return exited || Listening(port_);
  });
  if (exited) pid_ = -1;
  return !exited && Listening(port_);
}

std::string PrivateMosquitto::Log() const {
  std::ifstream in(dir_ + "/log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PrivateMosquitto::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Waiting for the exit frees the port for the next Start() and lets the destructor delete the
  // directory with no broker writing to it.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Completion* Outcomes::Next() {
  std::lock_guard lk(mu_);
  // A deque keeps references to its elements valid when it grows at the end, so pointers handed
  // out earlier still hold.
  return &all_.emplace_back(*this);
}

void Outcomes::One::Done(PublishResult r) noexcept {
  std::lock_guard lk(owner.mu_);
  // Only the first call sets the result and raises told_; later ones just count. With three handed
  // out and one of them told twice, told_ is 1, so WaitAll() still waits for the other two.
  if (calls++ == 0) {
    result = std::move(r);
    ++owner.told_;
    owner.cv_.notify_all();
  }
}

bool Outcomes::WaitAll(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return told_ == all_.size(); });
}

size_t Outcomes::size() {
  std::lock_guard lk(mu_);
  return all_.size();
}

size_t Outcomes::toldTwice() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& o : all_) n += o.calls > 1;
  return n;
}

// Includes the buffered ones: of five told, with one failed and two buffered, this gives 4 and
// buffered() gives 2.
size_t Outcomes::ok() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& o : all_) n += o.calls > 0 && o.result.status.ok();
  return n;
}

size_t Outcomes::buffered() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& o : all_) n += o.calls > 0 && o.result.status.ok() && o.result.buffered;
  return n;
}

std::vector<std::string> Outcomes::errors() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& o : all_) {
    if (o.calls > 0 && !o.result.status.ok()) out.push_back(o.result.status.message());
  }
  return out;
}

std::vector<std::string> Outcomes::Each() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& o : all_) {
    if (o.calls == 0) {
      out.emplace_back();
    } else if (!o.result.status.ok()) {
      out.push_back(o.result.status.message());
    } else {
      out.emplace_back(o.result.buffered ? "buffered" : "ok");
    }
  }
  return out;
}

}  // namespace mq::testing
