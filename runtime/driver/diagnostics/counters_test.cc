#include "runtime/driver/diagnostics/counters.h"

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace diagnostics {
namespace {

// Every sample line follows its metric's # HELP and # TYPE lines (the exposition format's rule), and
// the counts moved by the calls show up under their labels.
TEST(CountersTest, RendersEveryCountUnderItsHelpAndType) {
  Counters c("mqtt", base::Time(std::chrono::seconds(1700000000)));
  c.ConnectionAccepted();
  c.ConnectionAccepted();
  c.ConnectionClosed();
  c.BytesReceived(100);
  c.FrameReceived(driver::FrameOutcome::kOk);
  c.FrameReceived(driver::FrameOutcome::kBadChecksum);
  c.FrameReceived(driver::FrameOutcome::kUnsupportedType);
  c.AnswerSent(driver::AnswerKind::kDeny);
  c.FrameSent(30);
  c.MappingQueueChanged(3);
  c.MappingQueueChanged(-1);
  c.PointPublished(true);
  c.PointPublished(false);
  c.PointBuffered();
  c.SetBufferState([] { return BufferState{5, 2}; });
  c.LinkRequest(2);
  c.LinkRequest(99);  // out of range: ignored
  c.SetLinkState([] { return LinkState{true, 7}; });
  const std::string text = c.Render();

  for (const char* want : {
           "gbt_device_connections_open 1\n", "gbt_device_connections_accepted_total 2\n",
           "gbt_frames_received_total{outcome=\"ok\"} 1\n", "gbt_frames_received_total{outcome=\"bad_checksum\"} 1\n",
           "gbt_frames_received_total{outcome=\"unparsable\"} 0\n",
           "gbt_frames_received_total{outcome=\"unsupported_type\"} 1\n", "gbt_answers_sent_total{kind=\"deny\"} 1\n",
           "gbt_frames_total{direction=\"in\"} 3\n", "gbt_frames_total{direction=\"out\"} 1\n",
           "gbt_bytes_total{direction=\"in\"} 100\n", "gbt_bytes_total{direction=\"out\"} 30\n",
           "gbt_mapping_queue_depth 2\n", "gbt_points_published_total{transport=\"mqtt\"} 1\n",
           "gbt_publish_failures_total{transport=\"mqtt\"} 1\n",
           "gbt_points_buffered_total{transport=\"mqtt\"} 1\n", "gbt_offline_buffer_sent_total{transport=\"mqtt\"} 5\n",
           "gbt_offline_buffer_dropped_total{transport=\"mqtt\"} 2\n", "gbt_link_up 1\n", "gbt_link_streams_open 7\n",
           "gbt_link_requests_total{stream=\"run\"} 1\n", "process_start_time_seconds 1700000000\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }

  std::istringstream lines(text);
  std::string line, typed, type;
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      typed = line.substr(7, line.find(' ', 7) - 7);
      type = line.substr(line.rfind(' ') + 1);
      continue;
    }
    std::string name = line.substr(0, line.find_first_of("{ "));
    if (type == "histogram") {
      // A histogram's series carry their suffix.
      EXPECT_TRUE(name == typed + "_bucket" || name == typed + "_sum" || name == typed + "_count") << line;
    } else {
      EXPECT_EQ(name, typed) << line;
    }
  }
}

// The value of the sample line `series` (name and labels as rendered), or -1 when there is none.
double SampleOf(const std::string& text, const std::string& series) {
  const std::string head = series + " ";
  size_t at = text.find("\n" + head);
  if (at == std::string::npos) return -1;
  at += 1 + head.size();
  return std::stod(text.substr(at, text.find('\n', at) - at));
}

// Each latency histogram has both kinds, always; buckets are cumulative with inclusive upper bounds, the
// last one (+Inf) equal to the count; the sum is in seconds; the two histograms and the two kinds are
// kept apart.
TEST(CountersTest, RendersLatencyHistogramsByKind) {
  using std::chrono::microseconds;
  Counters c("mqtt");
  c.AnswerWritten(driver::FrameKind::kFire, microseconds(300));
  c.AnswerWritten(driver::FrameKind::kFire, microseconds(500));         // on a bound: in that bucket
  c.AnswerWritten(driver::FrameKind::kFire, microseconds(7'000'000));   // within the 10 s budget
  c.AnswerWritten(driver::FrameKind::kFire, microseconds(40'000'000));  // beyond every bound
  c.AnswerWritten(driver::FrameKind::kFire, microseconds(-20));         // a clock stepped back: counts as 0
  c.FrameDelivered(driver::FrameKind::kOther, microseconds(30'000));
  c.FrameDelivered(driver::FrameKind::kOther, microseconds(30'001));
  const std::string text = c.Render();

  struct Case {
    std::string series;
    double value;
  };
  const std::string answer = "gbt_frame_answer_latency_seconds";
  const std::string publish = "gbt_frame_publish_latency_seconds";
  const std::vector<Case> cases = {
      {answer + "_bucket{kind=\"fire\",le=\"0.0005\"}", 3},
      {answer + "_bucket{kind=\"fire\",le=\"0.001\"}", 3},
      {answer + "_bucket{kind=\"fire\",le=\"5\"}", 3},
      {answer + "_bucket{kind=\"fire\",le=\"10\"}", 4},
      {answer + "_bucket{kind=\"fire\",le=\"30\"}", 4},
      {answer + "_bucket{kind=\"fire\",le=\"+Inf\"}", 5},
      {answer + "_count{kind=\"fire\"}", 5},
      {answer + "_sum{kind=\"fire\"}", 47.0008},
      {answer + "_bucket{kind=\"other\",le=\"+Inf\"}", 0},
      {answer + "_count{kind=\"other\"}", 0},
      {answer + "_sum{kind=\"other\"}", 0},
      {publish + "_bucket{kind=\"fire\",le=\"+Inf\"}", 0},
      {publish + "_count{kind=\"fire\"}", 0},
      {publish + "_bucket{kind=\"other\",le=\"0.025\"}", 0},
      {publish + "_bucket{kind=\"other\",le=\"0.05\"}", 2},
      {publish + "_bucket{kind=\"other\",le=\"+Inf\"}", 2},
      {publish + "_count{kind=\"other\"}", 2},
      {publish + "_sum{kind=\"other\"}", 0.060001},
  };
  for (const Case& k : cases) EXPECT_DOUBLE_EQ(SampleOf(text, k.series), k.value) << k.series;

  // Every bucket line of each kind, in rising order of bounds, never falling.
  for (const std::string& name : {answer, publish}) {
    for (const char* kind : {"fire", "other"}) {
      const std::string prefix = fmt::format("{}_bucket{{kind=\"{}\",le=\"", name, kind);
      std::istringstream lines(text);
      std::string line;
      std::vector<std::string> bounds;
      double last = 0;
      while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        bounds.push_back(line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size()));
        const double v = std::stod(line.substr(line.rfind(' ') + 1));
        EXPECT_GE(v, last) << line;
        last = v;
      }
      EXPECT_EQ(bounds, (std::vector<std::string>{"0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
                                                  "0.25", "0.5", "1", "2.5", "5", "10", "30", "+Inf"}))
          << name << " " << kind;
    }
  }
}

}  // namespace
}  // namespace diagnostics
