// pipeline-probe: frame-to-message latency through the whole pipeline. Connects to the driver as one
// device, sends system state frames at a fixed rate for a fixed time, and subscribes to that device's
// point topic. Frame k carries the state time base + k seconds, which the driver publishes as the point's
// "time", so every message names its frame even if messages are lost or come out of order. Latency is the
// arrival of the message minus the moment just before the frame's bytes were written, both read from this
// process's own monotonic clock (no clocks of two processes compared). The answer latency is the arrival of
// the driver's answer to the frame (matched by serial number) minus the same moment: at least once it
// includes the broker's acknowledgement. Prints one line:
//   sent=<n> matched=<n> missing=<n> unmatched=<n> p50_us=<n> p99_us=<n> max_us=<n>
//   answered=<n> answer_p50_us=<n> answer_p99_us=<n> answer_max_us=<n>
// Usage: pipeline-probe DEVICE_PORT DEVICE_ADDRESS CENTRE_ADDRESS RATE SECONDS TOPIC [KIND]
// (addresses as 12 hex digits; KIND: "alternate", the default, sets the fire flag on every other frame,
// "fire" on every frame, "routine" on none); broker from the environment (broker.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/pipeline/broker.h"
#include "pkg/base/hex.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/encoder.h"
#include "pkg/protocol/values.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t Ns(Clock::time_point t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// One upstream frame with one system state object stamped `when`.
std::vector<uint8_t> StateFrame(uint16_t seq, std::span<const uint8_t> device, std::span<const uint8_t> centre,
                                base::Time when, bool fire) {
  std::vector<uint8_t> data = {1, 0, static_cast<uint8_t>(0x01 | (fire ? 0x02 : 0)), 0, 0, 0, 0, 0, 0, 0};
  protocol::EncodeTime(when, std::span<uint8_t, protocol::kTimeStampSize>(data.data() + 4, protocol::kTimeStampSize));
  auto pdu = protocol::NewBuilder()
                 .Control().Seq(seq).Version(1, 0).Time(base::SystemClock().Now())
                 .SourceAddress(device).TargetAddress(centre).Command(protocol::CommandSendData).Build()
                 .AppData().DataUnitIdentifier(static_cast<protocol::DataUnitType>(1)).Entries(1).Data(data).Build()
                 .Build();
  return pdu ? pdu->Raw.ToVector() : std::vector<uint8_t>{};
}

// The number after "time": in a point message, or -1.
int64_t PointTime(const std::string& payload) {
  auto at = payload.find("\"time\":");
  if (at == std::string::npos) return -1;
  return std::strtoll(payload.c_str() + at + 7, nullptr, 10);
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: pipeline-probe DEVICE_PORT DEVICE_ADDRESS CENTRE_ADDRESS RATE SECONDS TOPIC [KIND]\n");
    return 2;
  }
  const std::string kind = argc > 7 ? argv[7] : "alternate";
  if (kind != "alternate" && kind != "fire" && kind != "routine") {
    std::fprintf(stderr, "pipeline-probe: KIND is alternate, fire or routine\n");
    return 2;
  }
  auto device = base::HexDecode(argv[2]);
  auto centre = base::HexDecode(argv[3]);
  if (!device || device->size() != 6 || !centre || centre->size() != 6) {
    std::fprintf(stderr, "pipeline-probe: addresses are 12 hex digits\n");
    return 2;
  }
  const double rate = std::atof(argv[4]);
  const size_t frames = static_cast<size_t>(rate * std::atof(argv[5]));
  const std::string topic = argv[6];
  // Whole seconds a day back, so every stamp lies in the past and converts to local time and back exactly.
  const base::Time stamp_base = std::chrono::floor<std::chrono::seconds>(base::SystemClock().Now()) - std::chrono::hours(24);
  const int64_t base_ms = base::UnixMillis(stamp_base);

  std::vector<std::atomic<int64_t>> sent(frames);      // Ns() just before the frame was written
  std::vector<std::atomic<int64_t>> arrived(frames);   // Ns() of the message's arrival; 0 until it comes
  std::vector<std::atomic<int64_t>> answered(frames);  // Ns() of the answer's arrival; 0 until it comes
  std::atomic<size_t> unmatched{0};
  std::unique_ptr<mqtt::async_client> client;
  try {
    client = pipelinebench::ConnectFromEnv();
    client->set_message_callback([&](mqtt::const_message_ptr m) {
      const int64_t now = Ns(Clock::now());
      const int64_t t = PointTime(m->get_payload_str());
      const int64_t k = t < base_ms ? -1 : (t - base_ms) / 1000;
      if (k < 0 || static_cast<size_t>(k) >= frames) {
        unmatched.fetch_add(1);
        return;
      }
      arrived[static_cast<size_t>(k)].store(now, std::memory_order_release);
    });
    client->subscribe(topic, 0)->wait();
  } catch (const mqtt::exception& e) {
    std::fprintf(stderr, "pipeline-probe: %s\n", e.what());
    return 1;
  }

  const int fd = Connect(std::atoi(argv[1]));
  if (fd < 0) {
    std::fprintf(stderr, "pipeline-probe: cannot connect to the driver\n");
    return 1;
  }
  // The answers, cut into frames (27 header bytes, then the data unit of length L, checksum and "##"), each
  // matched to its frame by serial number. A device that does not read them would be paused by the driver.
  std::thread reader([fd, &answered, frames] {
    std::vector<uint8_t> buf;
    uint8_t chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
      const int64_t now = Ns(Clock::now());
      buf.insert(buf.end(), chunk, chunk + n);
      size_t at = 0;
      while (buf.size() - at >= 27) {
        const size_t total = 30 + (buf[at + 24] | static_cast<size_t>(buf[at + 25]) << 8);
        if (buf.size() - at < total) break;
        const size_t seq = buf[at + 2] | static_cast<size_t>(buf[at + 3]) << 8;
        int64_t none = 0;
        if (seq < frames) answered[seq].compare_exchange_strong(none, now);
        at += total;
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(at));
    }
  });

  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto next = Clock::now();
  for (size_t k = 0; k < frames; ++k) {
    std::this_thread::sleep_until(next);
    next += interval;
    std::vector<uint8_t> f = StateFrame(static_cast<uint16_t>(k), *device, *centre,
                                        stamp_base + std::chrono::seconds(static_cast<int64_t>(k)),
                                        kind == "fire" || (kind == "alternate" && k % 2 == 1));
    sent[k].store(Ns(Clock::now()));
    if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) {
      std::fprintf(stderr, "pipeline-probe: the driver closed the connection\n");
      break;
    }
  }
  // The last messages: wait until all came or none came for two seconds.
  auto count = [&] {
    return static_cast<size_t>(std::count_if(arrived.begin(), arrived.end(), [](auto& a) { return a.load() != 0; }));
  };
  size_t have = count();
  for (auto last = Clock::now(); have < frames && Clock::now() - last < std::chrono::seconds(2);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (size_t n = count(); n != have) {
      have = n;
      last = Clock::now();
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  try {
    client->disconnect()->wait();
  } catch (const mqtt::exception&) {
  }

  // Microseconds from each frame's write to `when`, for the frames `when` has; sorted.
  auto latencies = [&](std::vector<std::atomic<int64_t>>& when) {
    std::vector<int64_t> us;
    for (size_t k = 0; k < frames; ++k) {
      const int64_t a = when[k].load();
      const int64_t s0 = sent[k].load();
      if (a != 0 && s0 != 0) us.push_back((a - s0) / 1000);
    }
    std::sort(us.begin(), us.end());
    return us;
  };
  auto pct = [](const std::vector<int64_t>& v, double q) -> long long {
    return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  };
  const std::vector<int64_t> us = latencies(arrived);
  const std::vector<int64_t> ans = latencies(answered);
  std::printf(
      "sent=%zu matched=%zu missing=%zu unmatched=%zu p50_us=%lld p99_us=%lld max_us=%lld answered=%zu "
      "answer_p50_us=%lld answer_p99_us=%lld answer_max_us=%lld\n",
      frames, us.size(), frames - us.size(), unmatched.load(), pct(us, 0.5), pct(us, 0.99), us.empty() ? 0LL : us.back(),
      ans.size(), pct(ans, 0.5), pct(ans, 0.99), ans.empty() ? 0LL : ans.back());
  return 0;
}
