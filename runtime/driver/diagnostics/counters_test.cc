#include "runtime/driver/diagnostics/counters.h"

#include <sstream>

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
  std::string line, typed;
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      typed = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(name, typed) << line;
  }
}

}  // namespace
}  // namespace diagnostics
