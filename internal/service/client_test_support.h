// Test doubles of the device link: a recording App, a log sink, and a raw loopback socket playing a
// device. Everything they observe goes through one Observer, so a test waits on a condition (never for
// a time) and reads what happened.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "test/fakes/null_app.h"
#include "runtime/logger/logger.h"

namespace service::testing {

inline constexpr auto kWait = std::chrono::seconds(10);

// Collects log lines and App calls, and wakes waiters on every change.
class Observer {
 public:
  void Notify(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    cv_.notify_all();
  }
  // Waits until `done` holds (checked under the observer's lock); false after kWait.
  bool WaitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, done);
  }
  // Waits until `done` holds, checking it outside the observer's lock: for state guarded by locks of
  // its own (the server's connections), which may be held while a log line is written. False after kWait.
  bool WaitUntilUnlocked(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::unique_lock lock(mu_);
    for (;;) {
      lock.unlock();
      const bool ok = done();
      lock.lock();
      if (ok) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  template <typename T>
  T Read(const std::function<T()>& f) {
    std::lock_guard lock(mu_);
    return f();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Keeps every log line as "LEVEL message".
class LogRecorder final : public logger::Sink {
 public:
  explicit LogRecorder(Observer& o) : o_(o) {}
  void Write(std::string_view line) override {
    auto v = base::json::Parse(line);
    std::string text = v ? v->Find("level")->text + " " + v->Find("msg")->text : std::string(line);
    o_.Notify([&] { lines_.push_back(text); });
  }
  // Lines (read under the observer's lock, or from inside WaitUntil).
  const std::vector<std::string>& lines() const { return lines_; }
  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  size_t CountPrefix(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  Observer& o_;
  std::vector<std::string> lines_;
};

// An App that records points and events. A point `failPoint` accepts is not taken ("broker unavailable",
// reported to the asynchronous write as a failed delivery); one `refusePoint` accepts is refused before
// publishing. Writes wait while the gate is closed; while deliveries are held, their outcomes wait until
// released (the broker has not answered yet).
class RecordingApp final : public fakes::NullApp {
 public:
  explicit RecordingApp(Observer& o) : o_(o) {}

  base::Status WritePointsAsync(const base::Context& ctx, const entity::Point& point,
                                driver::WriteDone* done) override {
    {
      std::unique_lock lock(gateMu_);
      gateCv_.wait(lock, [this] { return open_; });
    }
    if (refusePoint && refusePoint(point)) return base::Errorf("refused");
    if (failPoint && failPoint(point)) {
      Deliver(done, base::Errorf("broker unavailable"));
      return base::Status();
    }
    const bool* urgent = ctx.Value(driver::kUrgentWriteKey);
    o_.Notify([&] {
      points_.push_back(point);
      urgent_.push_back(urgent != nullptr && *urgent);
    });
    Deliver(done, base::Status());
    return base::Status();
  }
  void HoldDeliveries() {
    std::lock_guard lock(gateMu_);
    holding_ = true;
  }
  // Reports every held outcome, in order, and stops holding.
  void ReleaseDeliveries() {
    std::vector<std::pair<driver::WriteDone*, base::Status>> held;
    {
      std::lock_guard lock(gateMu_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto& [done, st] : held) done->Done(st);
  }
  size_t HeldDeliveries() {
    std::lock_guard lock(gateMu_);
    return held_.size();
  }

  base::Status WriteEvent(const base::Context&, const entity::Event& event) override {
    o_.Notify([&] { events_.push_back(event); });
    return base::Status();
  }
  void CloseGate() {
    std::lock_guard lock(gateMu_);
    open_ = false;
  }
  void OpenGate() {
    {
      std::lock_guard lock(gateMu_);
      open_ = true;
    }
    gateCv_.notify_all();
  }

  const std::vector<entity::Point>& points() const { return points_; }
  // Whether each of points() was written urgent (driver::WithUrgentWrite).
  const std::vector<bool>& urgent() const { return urgent_; }
  const std::vector<entity::Event>& events() const { return events_; }
  std::function<bool(const entity::Point&)> failPoint;
  std::function<bool(const entity::Point&)> refusePoint;

 private:
  void Deliver(driver::WriteDone* done, base::Status st) {
    {
      std::lock_guard lock(gateMu_);
      if (holding_) {
        held_.emplace_back(done, std::move(st));
        return;
      }
    }
    done->Done(st);
  }

  Observer& o_;
  std::vector<entity::Point> points_;
  std::vector<bool> urgent_;
  std::vector<entity::Event> events_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool open_ = true;
  bool holding_ = false;
  std::vector<std::pair<driver::WriteDone*, base::Status>> held_;
};

// True when nothing arrives on `fd` for `quiet`: for answers that must not be sent (the frame before it
// in the same test is read first, so the connection has had its turn).
inline bool Silent(int fd, std::chrono::milliseconds quiet) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

// A blocking loopback socket playing a device; reads give up after kWait.
class DeviceSocket {
 public:
  explicit DeviceSocket(uint16_t port) : DeviceSocket() { Connect(port); }
  // A socket not yet connected: its descriptor exists before Connect.
  DeviceSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kWait).count(), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  bool Connect(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    return connected_;
  }
  ~DeviceSocket() { Close(); }
  DeviceSocket(const DeviceSocket&) = delete;
  DeviceSocket& operator=(const DeviceSocket&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Exactly `n` bytes, or nothing when the stream ends or stays silent for kWait.
  std::optional<std::vector<uint8_t>> Read(size_t n) {
    std::vector<uint8_t> out(n);
    size_t off = 0;
    while (off < n) {
      ssize_t got = ::recv(fd_, out.data() + off, n - off, 0);
      if (got <= 0) return std::nullopt;
      off += static_cast<size_t>(got);
    }
    return out;
  }
  // One frame sent by the centre: its 30 + L bytes.
  std::optional<std::vector<uint8_t>> ReadFrame() {
    auto head = Read(27);
    if (!head) return std::nullopt;
    size_t l = (*head)[24] | static_cast<size_t>((*head)[25]) << 8;
    auto rest = Read(30 + l - 27);
    if (!rest) return std::nullopt;
    head->insert(head->end(), rest->begin(), rest->end());
    return head;
  }
  // True when the centre ends the stream (within kWait).
  bool ReadsEndOfStream() {
    uint8_t b;
    for (;;) {
      ssize_t n = ::recv(fd_, &b, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace service::testing
