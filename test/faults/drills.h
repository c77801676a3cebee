// What the fault drills share: the end-to-end fixture with many devices, frames that name their round in
// their time, devices that pipeline their frames and send them again when unanswered, a device socket that
// drops its connection abruptly, and readings of the program from /proc and /metrics.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/fixture.h"

namespace faults {

using namespace std::chrono_literals;
using service::testing::DeviceSocket;

// The source address of drill device `i` (1 ... 9999): 20 00 00 00 then `i` in two bytes.
inline std::vector<uint8_t> DeviceAddress(int i) {
  return {0x20, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff)};
}
inline std::string DeviceId(int i) { return fmt::format("dev-{:04}", i); }

// A start configuration with the table "uitd" (tag sysFire of system 1/0) and devices dev-0001 ...
// dev-`n` at DeviceAddress(1 ... n).
inline std::string DevicesInstance(int n) {
  std::string devices;
  for (int i = 1; i <= n; ++i) {
    devices += fmt::format(R"({}{{"id":"{}","device":{{"settings":{{"deviceAddress":"20000000{:04X}"}}}}}})",
                           i > 1 ? "," : "", DeviceId(i), i);
  }
  return R"({"id":"e2e","device":{"settings":{"address":"000000000001"}},
    "tables":[{"id":"uitd","device":{"tags":[
      {"id":"sysFire","dataUnitType":1,"systemType":1,"systemAddress":0,"buildingSystemState":"fire"}]},
      "devices":[)" + devices + "]}]}";
}

// A system state frame of device `i` whose state time names `round` (10:MM:SS on 2026-12-15, MM:SS =
// round), so each point it becomes is told apart by its device and time.
inline std::vector<uint8_t> RoundFrame(int i, int round) {
  const auto sec = static_cast<uint8_t>(round % 60), min = static_cast<uint8_t>(round / 60 % 60);
  return protocol::testing_frames::Frame({.seq = static_cast<uint16_t>(round), .time = {sec, min, 10, 15, 12, 26},
                                          .source = DeviceAddress(i), .target = e2e::kCentre, .command = 2,
                                          .type = 1, .count = 1, .data = {1, 0, 0x02, 0x00, sec, min, 10, 15, 12, 26}});
}

// The key of the point RoundFrame(i, round) becomes: "dev-NNNN@<time in ms>".
inline std::string RoundKey(int i, int round) {
  std::tm local{.tm_sec = round % 60, .tm_min = round / 60 % 60, .tm_hour = 10, .tm_mday = 15, .tm_mon = 11,
                .tm_year = 126, .tm_isdst = -1};
  return fmt::format("{}@{}", DeviceId(i), static_cast<int64_t>(std::mktime(&local)) * 1000);
}

// The key of a published point message: its device (the topic's last part) and its time; empty for
// other messages.
inline std::string PointKey(const std::string& topic, const std::string& payload) {
  static const std::regex time(R"re("time":(\d+))re");
  std::smatch m;
  if (topic.rfind("data/", 0) != 0 || !std::regex_search(payload, m, time)) return "";
  return topic.substr(topic.rfind('/') + 1) + "@" + m[1].str();
}

// How many times each point arrived, by PointKey, among published messages (topic, payload).
inline std::map<std::string, int> ArrivedPoints(const std::vector<mq::testing::Received>& messages) {
  std::map<std::string, int> arrived;
  for (const mq::testing::Received& m : messages) {
    if (auto key = PointKey(m.topic, m.payload); !key.empty()) ++arrived[key];
  }
  return arrived;
}

// The drill's devices 1 ... kFleet against a private mosquitto of the drill (a broker the drill may stop,
// that keeps the subscriber's session and queues for it without limit, so nothing the program handed to
// it is dropped by the broker on the subscriber's way), with a subscriber whose QoS 1 session persists.
inline constexpr int kFleet = 100;
class PrivateBrokerDrill : public e2e::DriverFixture {
 protected:
  mq::MQTTConfig BrokerConfig() override {
    EXPECT_TRUE(broker_.Start()) << broker_.Log();
    mq::MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = broker_.port();
    return c;
  }
  std::string InstanceJson() override { return DevicesInstance(kFleet); }
  std::string InboxClientId() override { return mq::testing::UniqueName("drill-inbox"); }

  mq::testing::PrivateMosquitto broker_;
};

// Devices 1 ... n, each on a connection of its own, that send RoundFrame(i, 0), RoundFrame(i, 1), ... one
// every `pace`, pipelined: a device has up to `window` frames awaiting their answers at once. They follow
// the resend rule of transmission devices: a frame not answered within `resendAfter` is sent again with the
// same serial number, at most `resends` times, and then given up. Answers are matched to frames by serial
// number in whatever order they come; a frame answered more than once (a resend answered together with
// its first copy) counts once, and a late answer to a frame given up still confirms it. One thread runs
// every device, from Start until Stop or the destructor; the figures may be read at any time.
class ResendingDevices {
 public:
  struct Options {
    int devices = kFleet;
    std::chrono::milliseconds pace{100};
    int window = 16;  // at most the program's share of a connection (32), so a device never fills it
    std::chrono::milliseconds resendAfter{3000};
    int resends = 5;
  };
  // One frame of one device as the device saw it; times in seconds since Start.
  struct Sent {
    int device = 0;
    int round = 0;
    double firstSent = 0;
    double lastSent = 0;
    int copies = 0;           // times sent
    double confirmedAt = -1;  // its first confirmation; -1: none
    int answers = 0;          // confirmations read
    bool givenUp = false;     // its resends ran out unanswered (and no answer came later)
  };
  struct Figures {
    size_t sent = 0;       // frames (each counted once)
    size_t resent = 0;     // copies sent again
    size_t confirmed = 0;  // frames confirmed
    size_t awaiting = 0;   // frames still awaiting an answer, on connections still open
    size_t givenUp = 0;
    size_t extraAnswers = 0;  // confirmations of a frame already confirmed
    size_t strange = 0;       // answers that are not a confirmation of a frame sent, or cannot be read
    size_t closed = 0;        // connections the program ended
  };

  ResendingDevices(uint16_t port, Options o) : o_(o), devices_(static_cast<size_t>(o.devices)) {
    for (auto& d : devices_) d.socket = std::make_unique<DeviceSocket>(port);
  }
  ~ResendingDevices() { Stop(); }
  ResendingDevices(const ResendingDevices&) = delete;
  ResendingDevices& operator=(const ResendingDevices&) = delete;

  bool connected() const {
    return std::all_of(devices_.begin(), devices_.end(), [](const Device& d) { return d.socket->connected(); });
  }
  void Start() {
    begin_ = std::chrono::steady_clock::now();
    for (size_t i = 0; i < devices_.size(); ++i) {  // spread over one pace, as devices are in the field
      devices_[i].nextSend = begin_ + o_.pace * static_cast<int>(i) / o_.devices;
    }
    thread_ = std::thread([this] { Run(); });
  }
  // No new frames from now on; resends go on.
  void StopSending() { sending_ = false; }
  // Ends the devices' thread; the connections stay open until the destructor.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Seconds since Start.
  double Now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count(); }

  Figures figures() const {
    std::lock_guard lk(mu_);
    Figures f;
    f.extraAnswers = extraAnswers_;
    f.strange = strange_;
    for (const Device& d : devices_) {
      f.closed += d.closed;
      for (const Sent& s : d.frames) {
        ++f.sent;
        f.resent += static_cast<size_t>(s.copies - 1);
        f.confirmed += s.answers > 0;
        f.givenUp += s.givenUp;
        f.awaiting += !d.closed && s.answers == 0 && !s.givenUp;
      }
    }
    return f;
  }
  std::vector<Sent> frames() const {
    std::lock_guard lk(mu_);
    std::vector<Sent> all;
    for (const Device& d : devices_) all.insert(all.end(), d.frames.begin(), d.frames.end());
    return all;
  }

 private:
  struct Device {
    std::unique_ptr<DeviceSocket> socket;
    std::vector<Sent> frames;  // by round
    size_t firstOpen = 0;      // frames before it are confirmed or given up
    std::vector<uint8_t> received;
    std::chrono::steady_clock::time_point nextSend;
    int awaiting = 0;
    bool closed = false;
  };

  void Run() {
    std::vector<pollfd> fds(devices_.size());
    const double resendAfter = std::chrono::duration<double>(o_.resendAfter).count();
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      const double t = Now();
      {
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < devices_.size(); ++i) {
          Device& d = devices_[i];
          const int id = static_cast<int>(i) + 1;
          if (d.closed) continue;
          auto settled = [](const Sent& s) { return s.answers > 0 || s.givenUp; };
          while (d.firstOpen < d.frames.size() && settled(d.frames[d.firstOpen])) ++d.firstOpen;
          for (size_t f = d.firstOpen; f < d.frames.size(); ++f) {  // the rule of resending
            Sent& s = d.frames[f];
            if (s.answers > 0 || s.givenUp || t - s.lastSent < resendAfter) continue;
            if (s.copies > o_.resends) {
              s.givenUp = true;
              --d.awaiting;
              continue;
            }
            d.socket->Send(RoundFrame(id, s.round));
            ++s.copies;
            s.lastSent = t;
          }
          if (sending_ && now >= d.nextSend && d.awaiting < o_.window && d.frames.size() < kRounds) {
            const int round = static_cast<int>(d.frames.size());
            d.socket->Send(RoundFrame(id, round));
            d.frames.push_back({.device = id, .round = round, .firstSent = t, .lastSent = t, .copies = 1});
            ++d.awaiting;
            d.nextSend = std::max(d.nextSend + o_.pace, now - o_.pace);  // a device held back does not burst
          }
        }
      }
      for (size_t i = 0; i < devices_.size(); ++i) {
        fds[i] = {.fd = devices_[i].closed ? -1 : devices_[i].socket->fd(), .events = POLLIN, .revents = 0};
      }
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < devices_.size(); ++i) {
        if (fds[i].revents != 0) Receive(devices_[i]);
      }
    }
  }

  // Reads what the device's connection holds and takes the answers in it. Under mu_.
  void Receive(Device& d) {
    uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::recv(d.socket->fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        d.received.insert(d.received.end(), buf, buf + n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) d.closed = true;
      break;
    }
    const double t = Now();
    while (d.received.size() >= 27) {
      const size_t size = 30 + (d.received[24] | static_cast<size_t>(d.received[25]) << 8);
      if (d.received.size() < size) break;
      const int seq = d.received[2] | d.received[3] << 8;
      if (d.received[0] != '@' || d.received[26] != 3 || seq >= static_cast<int>(d.frames.size())) {
        ++strange_;
      } else if (Sent& s = d.frames[static_cast<size_t>(seq)]; s.answers++ > 0) {
        ++extraAnswers_;
      } else {
        s.confirmedAt = t;
        if (s.givenUp) {
          s.givenUp = false;
        } else {
          --d.awaiting;
        }
      }
      d.received.erase(d.received.begin(), d.received.begin() + static_cast<std::ptrdiff_t>(size));
    }
  }

  static constexpr size_t kRounds = 3600;  // RoundFrame's rounds are told apart up to here
  const Options o_;
  std::chrono::steady_clock::time_point begin_;
  mutable std::mutex mu_;  // the devices' frames and the counts below
  std::vector<Device> devices_;
  size_t extraAnswers_ = 0;
  size_t strange_ = 0;
  std::atomic<bool> sending_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What became of the confirmed frames: `missing` of them have no point among `arrived`; `duplicates` of
// their points arrived more than once. Keys of the first few missing, for the failure message.
struct ConfirmedDelivery {
  size_t confirmed = 0;
  size_t missing = 0;
  size_t duplicates = 0;
  std::vector<std::string> firstMissing;
};
inline ConfirmedDelivery CheckConfirmed(const std::vector<ResendingDevices::Sent>& frames,
                                        const std::map<std::string, int>& arrived) {
  ConfirmedDelivery c;
  for (const auto& s : frames) {
    if (s.answers == 0) continue;
    ++c.confirmed;
    const std::string key = RoundKey(s.device, s.round);
    auto it = arrived.find(key);
    if (it == arrived.end()) {
      ++c.missing;
      if (c.firstMissing.size() < 10) c.firstMissing.push_back(key);
    } else {
      c.duplicates += it->second > 1;
    }
  }
  return c;
}

// Closes with a reset instead of the orderly end of stream: a device that loses power or its network.
inline void Drop(DeviceSocket& s) {
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  s.Close();
}

// The value of a sample (name with labels) on a /metrics page; -1 when it is not there.
inline double Metric(const std::string& page, const std::string& sample) {
  const std::string key = "\n" + sample + " ";
  auto at = page.find(key);
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + key.size()));
}

// Threads, open descriptors and resident memory of a process, read from /proc.
struct ProcessFigures {
  size_t threads = 0;
  size_t descriptors = 0;
  size_t rssKiB = 0;
};
inline ProcessFigures Figures(pid_t pid) {
  namespace fs = std::filesystem;
  ProcessFigures f;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++f.threads;
  }
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++f.descriptors;
  }
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::stoul(line.substr(6));
  }
  return f;
}

// Raises this process's soft descriptor limit to its hard limit (the program started afterwards inherits
// it); returns the limit now in force.
inline rlim_t RaiseDescriptorLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  ::getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// How many lines of `text` contain `needle`.
inline size_t CountLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace faults
