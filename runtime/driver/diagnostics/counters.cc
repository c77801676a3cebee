/*
 * Collects the driver's running totals and renders them as text in the Prometheus exposition
 * format. The reporting methods only add to counters, and Render later reads these, adds up the
 * histogram lines and asks the two registered sources for the state of the link and the offline
 * buffer. Adding and rendering take no common lock, so a rendered text is not one instant's
 * snapshot: values read later may already include newer events.
 */
#include "runtime/driver/diagnostics/counters.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace diagnostics {
namespace {

// Indexed by the numeric value of FrameOutcome, so the order must follow the enum. A name left out
// would be a null pointer, because the array's size comes from kFrameOutcomes.
constexpr const char* kOutcomeNames[driver::kFrameOutcomes] = {"ok", "bad_checksum", "unparsable",
                                                               "unsupported_type"};
constexpr const char* kAnswerNames[driver::kAnswerKinds] = {"confirm", "deny"};
// Indexed by the stream number given to LinkRequest; the position decides which label a request is
// counted under.
constexpr const char* kStreamNames[kLinkStreams] = {"schema", "start", "run", "write_tag",
                                                    "batch_run", "debug", "http_proxy"};
constexpr const char* kFrameKindNames[driver::kFrameKinds] = {"fire", "other"};

// Writes the two comment lines that introduce a metric. The samples of that name must follow
// before the next Head, since the format keeps one metric's lines together.
void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// `labels` is inserted as it stands, so the caller supplies finished name="value" pairs with any
// quotes in a value already escaped.
void Sample(std::string& out, std::string_view name, std::string_view labels, int64_t v) {
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, v);
  } else {
    // Doubled braces are literal ones in fmt, so labels kind="deny" and value 3 end as
    // {kind="deny"} 3.
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, v);
  }
}

// The text of a bucket bound in seconds ("0.0005", "1", "2.5").
std::string Seconds(int64_t us) { return fmt::format("{}", static_cast<double>(us) / 1e6); }

}  // namespace

size_t Counters::Stripe() {
  // The CPU the thread runs on: threads running at the same moment are on different CPUs, so they
  // add to different lines however many threads come and go.
  int cpu = sched_getcpu();
  return cpu < 0 ? 0 : static_cast<size_t>(cpu) % kStripes;
}

Counters::Counters(std::string transport, base::Time start) : transport_(std::move(transport)), start_(start) {}

// Raises the lasting total and the open gauge together. Each accepted connection needs exactly one
// later ConnectionClosed, or the gauge drifts.
void Counters::ConnectionAccepted() {
  conns_accepted_.Add(1);
  conns_open_.Add(1);
}
void Counters::ConnectionClosed() { conns_open_.Add(-1); }
// Leaves the open gauge alone, so a connection reported only as refused must not be reported as
// closed too.
void Counters::ConnectionRefused() { conns_refused_.Add(1); }
void Counters::ConnectionSilent() { conns_silent_.Add(1); }
void Counters::AddressPeerChanged() { address_peer_changes_.Add(1); }
void Counters::BytesReceived(size_t n) { bytes_in_.Add(static_cast<int64_t>(n)); }
// The outcome is used as an index without a check, so it must be one of the enum's real values.
// There is no separate total: Render adds the outcomes up.
void Counters::FrameReceived(driver::FrameOutcome outcome) {
  frames_in_by_outcome_[static_cast<size_t>(outcome)].Add(1);
}
void Counters::AnswerSent(driver::AnswerKind kind) { answers_[static_cast<size_t>(kind)].Add(1); }
void Counters::FrameSent(size_t bytes) {
  frames_out_.Add(1);
  bytes_out_.Add(static_cast<int64_t>(bytes));
}
// Takes a change, not a depth: positive when jobs are queued, negative when they leave. The gauge
// is right only if the two balance.
void Counters::MappingQueueChanged(int64_t delta) { mapping_depth_.Add(delta); }

// Adds one latency to a single bucket. Buckets hold separate counts here and become cumulative
// only in RenderHistograms, so an observation costs two atomic adds.
void Counters::Histogram::Observe(std::chrono::microseconds latency) {
  // A wall clock stepped back between the two readings would make it negative: the first bucket.
  const int64_t us = std::max<int64_t>(latency.count(), 0);
  // Bounds are inclusive: a latency equal to a bound stays in that bound's bucket, as the "le"
  // label promises. Past the last bound the index equals the number of bounds, which is the "+Inf"
  // bucket.
  size_t bucket = 0;
  while (bucket < kBoundsUs.size() && us > kBoundsUs[bucket]) ++bucket;
  // The thread may move to another CPU right after this choice, so two threads can still meet on
  // one line; that is why the adds are atomic.
  Line& line = lines[Stripe()];
  // Relaxed order suffices because no other data depends on these numbers. A reader may see the
  // count before the matching sum.
  line.counts[bucket].fetch_add(1, std::memory_order_relaxed);
  line.sumUs.fetch_add(us, std::memory_order_relaxed);
}
void Counters::AnswerWritten(driver::FrameKind kind, std::chrono::microseconds latency) {
  answer_latency_[static_cast<size_t>(kind)].Observe(latency);
}
void Counters::FrameDelivered(driver::FrameKind kind, std::chrono::microseconds latency) {
  publish_latency_[static_cast<size_t>(kind)].Observe(latency);
}
// A message counts as published or failed here, while PointBuffered has its own counter, so one
// that is only kept for later is not taken for a sent one.
void Counters::PointPublished(bool ok) { (ok ? points_ok_ : points_failed_).Add(1); }
void Counters::PointBuffered() { points_buffered_.Add(1); }
void Counters::EventSent(bool ok) { (ok ? events_ok_ : events_failed_).Add(1); }
void Counters::CommandLogSent(bool ok) { (ok ? logs_ok_ : logs_failed_).Add(1); }
// The stream comes as a plain int, so a number outside the table is dropped instead of indexing
// past the array.
void Counters::LinkRequest(int stream) {
  if (stream >= 0 && stream < kLinkStreams) link_requests_[static_cast<size_t>(stream)].Add(1);
}

// The source runs inside Render, on the thread that renders. Neither side locks the function
// object, so set it before another thread can render, and keep whatever it captures alive as long
// as rendering goes on.
void Counters::SetLinkState(std::function<LinkState()> source) { link_state_ = std::move(source); }
void Counters::SetBufferState(std::function<BufferState()> source) { buffer_state_ = std::move(source); }

// Writes the bucket, sum and count samples for each frame kind; the caller has already written the
// Head for `name`.
void Counters::RenderHistograms(std::string& out, std::string_view name,
                                const std::array<Histogram, driver::kFrameKinds>& histograms) {
  for (size_t k = 0; k < driver::kFrameKinds; ++k) {
    // Merges the stripes first, since one kind's observations are spread over the lines of several
    // CPUs.
    std::array<int64_t, Histogram::kBuckets> counts{};
    int64_t sumUs = 0;
    for (const Histogram::Line& line : histograms[k].lines) {
      for (size_t b = 0; b < Histogram::kBuckets; ++b) counts[b] += line.counts[b].load(std::memory_order_relaxed);
      sumUs += line.sumUs.load(std::memory_order_relaxed);
    }
    int64_t cumulative = 0;
    for (size_t b = 0; b < Histogram::kBuckets; ++b) {
      // Each bucket must include the smaller ones: separate counts 2, 0, 3 are written as 2, 2, 5.
      cumulative += counts[b];
      const std::string le = b < Histogram::kBoundsUs.size() ? Seconds(Histogram::kBoundsUs[b]) : "+Inf";
      fmt::format_to(std::back_inserter(out), "{}_bucket{{kind=\"{}\",le=\"{}\"}} {}\n", name, kFrameKindNames[k],
                     le, cumulative);
    }
    fmt::format_to(std::back_inserter(out), "{}_sum{{kind=\"{}\"}} {}\n", name, kFrameKindNames[k], Seconds(sumUs));
    // The count is the final running total rather than a counter of its own, so it equals the
    // "+Inf" bucket even while observations arrive.
    fmt::format_to(std::back_inserter(out), "{}_count{{kind=\"{}\"}} {}\n", name, kFrameKindNames[k], cumulative);
  }
}

// Builds the whole text anew on each call and resets nothing, so totals keep growing and several
// readers do not disturb each other.
std::string Counters::Render() const {
  std::string out;
  out.reserve(4096);
  Head(out, "gbt_device_connections_open", "gauge", "Device connections open now.");
  Sample(out, "gbt_device_connections_open", "", conns_open_.Get());
  Head(out, "gbt_device_connections_accepted_total", "counter", "Device connections accepted.");
  Sample(out, "gbt_device_connections_accepted_total", "", conns_accepted_.Get());
  Head(out, "gbt_device_connections_refused_total", "counter",
       "Device connections closed on accepting because server.maxConnections were open.");
  Sample(out, "gbt_device_connections_refused_total", "", conns_refused_.Get());
  Head(out, "gbt_device_connections_silent_closed_total", "counter",
       "Device connections closed for sending no valid frame within server.firstFrameTimeout.");
  Sample(out, "gbt_device_connections_silent_closed_total", "", conns_silent_.Get());
  Head(out, "gbt_device_address_peer_changes_total", "counter",
       "Configured device addresses heard from a peer IP other than the one heard before.");
  Sample(out, "gbt_device_address_peer_changes_total", "", address_peer_changes_.Get());

  Head(out, "gbt_frames_received_total", "counter", "Frames received from devices, by outcome.");
  // Summed while the outcomes are written, then used below as the "in" direction of
  // gbt_frames_total, so frames with a bad checksum count there too.
  int64_t frames_in = 0;
  for (size_t i = 0; i < driver::kFrameOutcomes; ++i) {
    frames_in += frames_in_by_outcome_[i].Get();
    Sample(out, "gbt_frames_received_total", fmt::format("outcome=\"{}\"", kOutcomeNames[i]),
           frames_in_by_outcome_[i].Get());
  }
  Head(out, "gbt_answers_sent_total", "counter", "Answers sent to devices, by kind.");
  for (size_t i = 0; i < driver::kAnswerKinds; ++i) {
    Sample(out, "gbt_answers_sent_total", fmt::format("kind=\"{}\"", kAnswerNames[i]), answers_[i].Get());
  }
  Head(out, "gbt_frames_total", "counter", "Frames to and from devices, by direction.");
  Sample(out, "gbt_frames_total", "direction=\"in\"", frames_in);
  Sample(out, "gbt_frames_total", "direction=\"out\"", frames_out_.Get());
  Head(out, "gbt_bytes_total", "counter", "Bytes to and from devices, by direction.");
  Sample(out, "gbt_bytes_total", "direction=\"in\"", bytes_in_.Get());
  Sample(out, "gbt_bytes_total", "direction=\"out\"", bytes_out_.Get());
  Head(out, "gbt_mapping_queue_depth", "gauge", "Mapping jobs waiting for a worker.");
  Sample(out, "gbt_mapping_queue_depth", "", mapping_depth_.Get());
  Head(out, "gbt_frame_answer_latency_seconds", "histogram",
       "Time from a frame's arrival to the write of its answer on the socket, by kind (fire: the frame reports a fire alarm).");
  RenderHistograms(out, "gbt_frame_answer_latency_seconds", answer_latency_);
  Head(out, "gbt_frame_publish_latency_seconds", "histogram",
       "Time from a frame's arrival to the completion of its last publish, every one taken, by kind (fire: the frame reports a fire alarm).");
  RenderHistograms(out, "gbt_frame_publish_latency_seconds", publish_latency_);

  // The transport name goes into the label unescaped, so it must hold no quote, backslash or line
  // break.
  const std::string transport = fmt::format("transport=\"{}\"", transport_);
  Head(out, "gbt_points_published_total", "counter", "Messages the message broker took (at least once: acknowledged; at most once: sent).");
  Sample(out, "gbt_points_published_total", transport, points_ok_.Get());
  Head(out, "gbt_publish_failures_total", "counter", "Messages the message broker transport failed to send.");
  Sample(out, "gbt_publish_failures_total", transport, points_failed_.Get());
  // Asked once per rendering, so the sent and dropped figures below come from the same answer.
  // Without a source, a default BufferState stands in and the metrics still appear.
  BufferState buffer = buffer_state_ ? buffer_state_() : BufferState{};
  Head(out, "gbt_points_buffered_total", "counter",
       "Messages only kept in the transport's offline buffer while the broker was unreachable (not yet published).");
  Sample(out, "gbt_points_buffered_total", transport, points_buffered_.Get());
  Head(out, "gbt_offline_buffer_sent_total", "counter", "Messages sent from the offline buffer once reconnected.");
  Sample(out, "gbt_offline_buffer_sent_total", transport, buffer.sent);
  Head(out, "gbt_offline_buffer_dropped_total", "counter",
       "Messages dropped from the offline buffer (full, failed, or unsent at shutdown).");
  Sample(out, "gbt_offline_buffer_dropped_total", transport, buffer.dropped);

  Head(out, "gbt_events_total", "counter", "Events sent to the driver manager.");
  Sample(out, "gbt_events_total", "", events_ok_.Get());
  Head(out, "gbt_event_failures_total", "counter", "Events the driver manager did not take.");
  Sample(out, "gbt_event_failures_total", "", events_failed_.Get());
  Head(out, "gbt_command_logs_total", "counter", "Command logs sent to the driver manager.");
  Sample(out, "gbt_command_logs_total", "", logs_ok_.Get());
  Head(out, "gbt_command_log_failures_total", "counter", "Command logs the driver manager did not take.");
  Sample(out, "gbt_command_log_failures_total", "", logs_failed_.Get());

  // Without a source the default LinkState is written, so the link metrics are present from the
  // first rendering.
  LinkState link = link_state_ ? link_state_() : LinkState{};
  Head(out, "gbt_link_up", "gauge", "1 while every request stream to the driver manager is open.");
  Sample(out, "gbt_link_up", "", link.up ? 1 : 0);
  Head(out, "gbt_link_streams_open", "gauge", "Request streams to the driver manager open now.");
  Sample(out, "gbt_link_streams_open", "", link.open_streams);
  Head(out, "gbt_link_requests_total", "counter", "Requests received from the driver manager, by stream.");
  // Streams without requests are written as well, so each series exists before its first request.
  for (size_t i = 0; i < kLinkStreams; ++i) {
    Sample(out, "gbt_link_requests_total", fmt::format("stream=\"{}\"", kStreamNames[i]), link_requests_[i].Get());
  }

  Head(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  // Whole seconds since the epoch of the clock behind base::Time; the fraction is cut off.
  Sample(out, "process_start_time_seconds", "",
         std::chrono::duration_cast<std::chrono::seconds>(start_.time_since_epoch()).count());
  return out;
}

}  // namespace diagnostics
