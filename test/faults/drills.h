// What the fault drills share: the end-to-end fixture with many devices, frames that name their round in
// their time, a device socket that drops its connection abruptly, and readings of the program from /proc
// and /metrics.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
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
