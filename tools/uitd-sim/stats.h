// Counters shared by all simulated devices, and the summary printed at the end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace uitdsim {

// Collects the outcomes of all devices under one mutex and turns them into a JSON line. Device
// threads call the recording methods as events happen, and each call holds the lock only for a
// brief update. Summary takes the same non-recursive lock for its whole run, so it must not call
// the recording methods.
class Stats {
 public:
  void Sent() { std::lock_guard l(mu_); ++sent_; }
  void Answer(bool confirmed, int64_t latency_us) {
    std::lock_guard l(mu_);
    ++(confirmed ? confirmed_ : denied_);
    // Denied answers are timed too, so the list holds one entry per confirmed or denied answer and
    // grows for the whole run.
    latencies_.push_back(latency_us);
  }
  void BadAnswer() { std::lock_guard l(mu_); ++bad_; }
  void Unanswered(uint64_t n) { std::lock_guard l(mu_); unanswered_ += n; }
  void Command() { std::lock_guard l(mu_); ++commands_; }
  // The centre answered a response this device sent to one of its commands.
  void ResponseAnswered() { std::lock_guard l(mu_); ++responses_answered_; }
  void ConnectFailed() { std::lock_guard l(mu_); ++connect_failed_; }

  // One JSON object; latencies in microseconds.
  std::string Summary(int devices, double elapsed_s) {
    std::lock_guard l(mu_);
    // Sorting in place is what lets the percentiles be read by index and the maximum be taken from
    // the back.
    std::sort(latencies_.begin(), latencies_.end());
    auto pct = [&](double q) -> int64_t {
      // With no samples, size() - 1 below would wrap around to a huge index.
      if (latencies_.empty()) return 0;
      // Rounds to the nearest rank: for 100 samples, p99 gives 0.99 * 99 + 0.5 = 98.51, so index
      // 98, the second largest.
      size_t i = static_cast<size_t>(q * static_cast<double>(latencies_.size() - 1) + 0.5);
      return latencies_[i];
    };
    // Counts confirmed and denied answers only, and the fraction is cut off when printed: 12
    // answers in 5 seconds show as 2.
    double fps = elapsed_s > 0 ? static_cast<double>(confirmed_ + denied_) / elapsed_s : 0;
    return "{\"devices\":" + std::to_string(devices) + ",\"connectFailed\":" + std::to_string(connect_failed_) +
           ",\"sent\":" + std::to_string(sent_) + ",\"confirmed\":" + std::to_string(confirmed_) +
           ",\"denied\":" + std::to_string(denied_) + ",\"unanswered\":" + std::to_string(unanswered_) +
           ",\"badAnswers\":" + std::to_string(bad_) + ",\"commandsReceived\":" + std::to_string(commands_) +
           ",\"responsesAnswered\":" + std::to_string(responses_answered_) +
           ",\"elapsedMs\":" + std::to_string(static_cast<int64_t>(elapsed_s * 1000)) +
           ",\"answersPerSecond\":" + std::to_string(static_cast<int64_t>(fps)) +
           ",\"latencyUs\":{\"p50\":" + std::to_string(pct(0.50)) + ",\"p99\":" + std::to_string(pct(0.99)) +
           ",\"max\":" + std::to_string(latencies_.empty() ? 0 : latencies_.back()) + "}}";
  }

 private:
  std::mutex mu_;
  uint64_t sent_ = 0, confirmed_ = 0, denied_ = 0, bad_ = 0, unanswered_ = 0, commands_ = 0, connect_failed_ = 0,
           responses_answered_ = 0;
  std::vector<int64_t> latencies_;
};

}  // namespace uitdsim
