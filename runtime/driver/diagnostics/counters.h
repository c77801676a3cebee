// Counters: the process's Metrics as relaxed atomic totals, and their rendering in the Prometheus text
// exposition format (version 0.0.4) for /metrics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "runtime/driver/metrics.h"

namespace diagnostics {

// The state of the driver-manager link at the moment of a scrape.
struct LinkState {
  bool up = false;          // every request stream is open
  int32_t open_streams = 0;
};

inline constexpr int kLinkStreams = 7;

// The message transport's offline buffer at the moment of a scrape: messages sent from it once the
// connection was back, and dropped from it (full, failed for good, or closed unsent).
struct BufferState {
  int64_t sent = 0;
  int64_t dropped = 0;
};

// Thread-safe; every count is one relaxed atomic add, no lock. Each count is kept in a few stripes on
// cache lines of their own, one per CPU, so threads counting the same thing at the same moment (two
// mapping workers publishing points) do not fight over one line; a scrape sums the stripes.
class Counters final : public driver::Metrics {
 public:
  // `transport`: the label of the published-points counters ("mqtt", "rabbit", "kafka").
  explicit Counters(std::string transport, base::Time start = base::SystemClock().Now());

  void ConnectionAccepted() override;
  void ConnectionClosed() override;
  void ConnectionRefused() override;
  void ConnectionSilent() override;
  void AddressPeerChanged() override;
  void BytesReceived(size_t n) override;
  void FrameReceived(driver::FrameOutcome outcome) override;
  void AnswerSent(driver::AnswerKind kind) override;
  void FrameSent(size_t bytes) override;
  void MappingQueueChanged(int64_t delta) override;
  void AnswerWritten(driver::FrameKind kind, std::chrono::microseconds latency) override;
  void FrameDelivered(driver::FrameKind kind, std::chrono::microseconds latency) override;
  void PointPublished(bool ok) override;
  void PointBuffered() override;
  void EventSent(bool ok) override;
  void CommandLogSent(bool ok) override;
  void LinkRequest(int stream) override;

  // Where a scrape reads the link's state; unset: the link is reported down with no streams.
  void SetLinkState(std::function<LinkState()> source);
  // Where a scrape reads the transport's offline buffer; unset: zeros.
  void SetBufferState(std::function<BufferState()> source);

  // Every metric with its # HELP and # TYPE lines, in a fixed order.
  std::string Render() const;

 private:
  static constexpr size_t kStripes = 8;
  // The stripe of the CPU the calling thread runs on.
  static size_t Stripe();
  struct Cell {
    struct alignas(64) Line {
      std::atomic<int64_t> v{0};
    };
    std::array<Line, kStripes> lines;
    void Add(int64_t n) { lines[Stripe()].v.fetch_add(n, std::memory_order_relaxed); }
    int64_t Get() const {
      int64_t sum = 0;
      for (const Line& l : lines) sum += l.v.load(std::memory_order_relaxed);
      return sum;
    }
  };

  // A latency histogram: per stripe, the count of each bucket (not cumulative; the last is +Inf) and the
  // sum of the latencies in microseconds, on cache lines of their own. An observation is two relaxed adds
  // to the stripe of its CPU; a scrape sums the stripes and makes the buckets cumulative.
  struct Histogram {
    // Upper bounds of the finite buckets in microseconds: 0.5 ms to 30 s (the fire alarm budget is 10 s).
    static constexpr std::array<int64_t, 15> kBoundsUs = {500,     1'000,   2'500,     5'000,     10'000,
                                                          25'000,  50'000,  100'000,   250'000,   500'000,
                                                          1'000'000, 2'500'000, 5'000'000, 10'000'000, 30'000'000};
    static constexpr size_t kBuckets = kBoundsUs.size() + 1;
    struct alignas(64) Line {
      std::array<std::atomic<int64_t>, kBuckets> counts{};
      std::atomic<int64_t> sumUs{0};
    };
    std::array<Line, kStripes> lines;
    void Observe(std::chrono::microseconds latency);
  };

  // Writes the bucket, sum and count series of `name` for each frame kind.
  static void RenderHistograms(std::string& out, std::string_view name,
                               const std::array<Histogram, driver::kFrameKinds>& histograms);

  std::string transport_;
  base::Time start_;
  Cell conns_open_, conns_accepted_, conns_refused_, conns_silent_, address_peer_changes_;
  std::array<Cell, driver::kFrameOutcomes> frames_in_by_outcome_;
  std::array<Cell, driver::kAnswerKinds> answers_;
  Cell bytes_in_, frames_out_, bytes_out_;
  Cell mapping_depth_;
  Cell points_ok_, points_failed_, points_buffered_;
  Cell events_ok_, events_failed_, logs_ok_, logs_failed_;
  std::array<Cell, kLinkStreams> link_requests_;
  std::array<Histogram, driver::kFrameKinds> answer_latency_, publish_latency_;
  std::function<LinkState()> link_state_;  // set before serving; read only afterwards
  std::function<BufferState()> buffer_state_;  // likewise
};

}  // namespace diagnostics
