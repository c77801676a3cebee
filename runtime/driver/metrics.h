// Metrics: the counters an operator of the monitoring centre watches. The device link (accepting,
// reading, answering, mapping) and the runtime (publishing, events, command logs) report what happens
// through this one interface; the diagnostics server renders the totals at /metrics.
//
// Every call is cheap enough for the frame path (a relaxed atomic add, no lock) and safe from any
// number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace driver {

// What became of one frame cut from a device's byte stream.
enum class FrameOutcome : uint8_t { kOk, kBadChecksum, kUnparsable, kUnsupportedType };
inline constexpr size_t kFrameOutcomes = 4;

// The answer a received frame got.
enum class AnswerKind : uint8_t { kConfirm, kDeny };
inline constexpr size_t kAnswerKinds = 2;

// The kind of a received frame in the latency figures: one reporting a fire alarm (protocol::IsFireAlarm),
// which must reach the monitoring centre within its budget, or any other.
enum class FrameKind : uint8_t { kFire, kOther };
inline constexpr size_t kFrameKinds = 2;

class Metrics {
 public:
  virtual ~Metrics() = default;

  // Device link.
  virtual void ConnectionAccepted() = 0;  // a device connection was accepted (and is open)
  virtual void ConnectionClosed() = 0;    // an accepted connection closed
  // A connection closed at once on accepting: server.maxConnections were open.
  virtual void ConnectionRefused() = 0;
  // A connection closed because it sent no valid frame within server.firstFrameTimeout.
  virtual void ConnectionSilent() = 0;
  // A configured device address heard from a peer IP other than the one that had it.
  virtual void AddressPeerChanged() = 0;
  virtual void BytesReceived(size_t n) = 0;
  virtual void FrameReceived(FrameOutcome outcome) = 0;
  virtual void AnswerSent(AnswerKind kind) = 0;
  // A frame written to a device (answers and commands alike) of `bytes` bytes.
  virtual void FrameSent(size_t bytes) = 0;
  // The mapping queue grew (+1, a job accepted) or shrank (-1, a job taken by a worker).
  virtual void MappingQueueChanged(int64_t delta) = 0;
  // Latencies of one frame, from the arrival of the read that brought it: its answer's write completed
  // on the socket; the last of its writes (points and events) completed, every one taken. A Metrics that
  // keeps no latencies leaves these as they are.
  virtual void AnswerWritten(FrameKind /*kind*/, std::chrono::microseconds /*latency*/) {}
  virtual void FrameDelivered(FrameKind /*kind*/, std::chrono::microseconds /*latency*/) {}

  // Runtime data services.
  // A point, warning or log line the transport sent (ok) or failed to send.
  virtual void PointPublished(bool ok) = 0;
  // A point, warning or log line the transport only kept in its offline buffer, to send once connected:
  // not published yet (what later becomes of it shows in the transport's buffer counts).
  virtual void PointBuffered() = 0;
  virtual void EventSent(bool ok) = 0;
  virtual void CommandLogSent(bool ok) = 0;

  // Driver-manager link: a request arrived on stream `stream` (0..6, in the order schema, start, run,
  // write-tag, batch-run, debug, http-proxy).
  virtual void LinkRequest(int stream) = 0;
};

// Counts nothing: for programs and tests without metrics; a test double overrides what it watches.
class NoMetrics : public Metrics {
 public:
  void ConnectionAccepted() override {}
  void ConnectionClosed() override {}
  void ConnectionRefused() override {}
  void ConnectionSilent() override {}
  void AddressPeerChanged() override {}
  void BytesReceived(size_t) override {}
  void FrameReceived(FrameOutcome) override {}
  void AnswerSent(AnswerKind) override {}
  void FrameSent(size_t) override {}
  void MappingQueueChanged(int64_t) override {}
  void PointPublished(bool) override {}
  void PointBuffered() override {}
  void EventSent(bool) override {}
  void CommandLogSent(bool) override {}
  void LinkRequest(int) override {}
};

}  // namespace driver
