// One simulated transmission device: a TCP connection that sends frames, checks the centre's answers
// and replies to the centre's commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>  // before Asio under C++20
#include <vector>

#include <boost/asio.hpp>

#include "tools/uitd-sim/frames.h"
#include "tools/uitd-sim/stats.h"

namespace uitdsim {

struct DeviceOptions {
  boost::asio::ip::tcp::endpoint server;
  Kind kind = Kind::kSystemState;
  std::vector<uint8_t> hex_frame;  // for Kind::kHex: sent as given (serial numbers as in the frame)
  int entries = 1;                 // components per component-state or analog frame (FrameParams)
  int analogs = 1;                 // quantities per component of an analog frame (FrameParams)
  uint64_t frames = 100;           // frames to send; 0 = none (only answer commands)
  int inflight = 1;                // frames awaiting an answer at once (used when rate == 0)
  double rate = 0;                 // frames per second; 0 = as fast as answers allow
  std::chrono::milliseconds answer_timeout{5000};
  std::chrono::milliseconds linger{0};  // stay connected after the last answer, answering commands
  uint8_t major = 1, sub = 0;
  uint8_t centre[6] = {};
};

// Runs one device to completion: connect, send, wait for answers, linger, close.
boost::asio::awaitable<void> RunDevice(DeviceOptions opts, const uint8_t (&address)[6], Stats& stats);

}  // namespace uitdsim
