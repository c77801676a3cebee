/*
 * Plays one device over TCP with two coroutines that share a Session. Send builds frames, notes
 * their serial numbers in pending and writes them through outbox; Read cuts the incoming bytes
 * into frames and hands them to OnFrame, which settles pending entries or queues a reply. The wake
 * timer links the two: Send sleeps on it, and Read cancels it on an answer or at the end of the
 * connection. Nothing is locked, so the executor must not run the coroutines in parallel.
 */
#include "tools/uitd-sim/device.h"

#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "pkg/base/hex.h"
#include "pkg/protocol/framing.h"

namespace uitdsim {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Session {
  DeviceOptions opts;
  uint8_t address[6];
  Stats& stats;
  tcp::socket socket;
  asio::steady_timer wake;             // signalled when an answer frees an in-flight slot
  // A serial number sent again while pending overwrites the earlier send time, so the map can hold
  // fewer entries than there are frames on the way.
  std::map<uint16_t, Clock::time_point> pending;  // serial number -> send time
  std::set<uint16_t> responses;  // serial numbers of responses to commands not yet answered by the centre
  std::deque<std::vector<uint8_t>> outbox;         // frames to write, in order
  bool writing = false;
  bool reading_done = false;
  std::string device_hex, centre_hex;

  Session(DeviceOptions o, const uint8_t (&a)[6], Stats& s, asio::any_io_executor ex)
      : opts(std::move(o)), stats(s), socket(ex), wake(ex) {
    std::memcpy(address, a, 6);
    device_hex = base::HexEncode(address);
    centre_hex = base::HexEncode(opts.centre);
  }

  // Writes queued frames one at a time, whole, in order.
  asio::awaitable<void> Flush() {
    // A writer is already at work and its loop will pick up the new frame; two overlapping
    // async_write calls could mix the bytes of two frames.
    if (writing) co_return;
    writing = true;
    while (!outbox.empty()) {
      std::vector<uint8_t> f = std::move(outbox.front());
      outbox.pop_front();
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(f), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    writing = false;
  }

  void OnFrame(const protocol::PDU& pdu) {
    const auto cmd = pdu.Control.Command;
    if (cmd == protocol::CommandConfirm || cmd == protocol::CommandDeny) {
      auto it = pending.find(pdu.Control.Seq);
      bool addressed = pdu.Control.SourceAddress == centre_hex && pdu.Control.TargetAddress == device_hex;
      // The centre confirms this device's response to a command too: an answer, to the response.
      if (addressed && it == pending.end() && responses.erase(pdu.Control.Seq) > 0) {
        stats.ResponseAnswered();
        return;
      }
      if (it == pending.end() || !addressed) {
        stats.BadAnswer();
        return;
      }
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - it->second).count();
      stats.Answer(cmd == protocol::CommandConfirm, us);
      pending.erase(it);
      wake.cancel();
      return;
    }
    if (cmd == protocol::CommandRequest || cmd == protocol::CommandControl) {
      stats.Command();
      if (auto reply = ReplyToCommand(pdu, base::SystemClock())) {
        responses.insert(pdu.Control.Seq);  // the response carries the command's serial number
        outbox.push_back(std::move(*reply));
        asio::co_spawn(socket.get_executor(), Flush(), asio::detached);
      }
    }
  }

  asio::awaitable<void> Read() {
    std::vector<uint8_t> buf;
    uint8_t chunk[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buf.insert(buf.end(), chunk, chunk + n);
      for (;;) {
        // One read may bring several frames or part of one, so the loop splits until no frame
        // comes out. The bytes split reports as consumed are dropped in both cases, and the rest
        // waits for more data.
        auto r = protocol::split(buf);
        bool got = !r.frame.empty();
        if (got) {
          auto pdu = protocol::Unmarshal(r.frame);
          if (pdu && pdu->CheckPass()) OnFrame(*pdu); else stats.BadAnswer();
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.consume));
        if (!got) break;
      }
    }
    // Set before the cancel, so that a sleeping Send finds it and stops.
    reading_done = true;
    wake.cancel();
  }

  std::vector<uint8_t> NextFrame(uint64_t i) {
    if (opts.kind == Kind::kHex) return opts.hex_frame;
    FrameParams p;
    // Wraps after 65535: frame 65536 has serial number 0 again, while n goes on counting.
    p.seq = static_cast<uint16_t>(i);
    p.major = opts.major;
    p.sub = opts.sub;
    std::memcpy(p.device, address, 6);
    std::memcpy(p.centre, opts.centre, 6);
    p.n = static_cast<uint32_t>(i);
    p.entries = opts.entries;
    p.analogs = opts.analogs;
    return BuildFrame(opts.kind, p, base::SystemClock());
  }

  // Waits on the wake-up timer; true when it expired, false when it was cancelled (an answer came).
  asio::awaitable<bool> Wait() {
    // A cancel reaches just a wait in progress and gives no reason, so callers loop and test their
    // own condition again.
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Low byte first: bytes 0x34, 0x12 give 0x1234. Read from the frame because a hex frame brings
  // its own number.
  uint16_t SeqOf(const std::vector<uint8_t>& f) { return static_cast<uint16_t>(f[2] | (f[3] << 8)); }

  asio::awaitable<void> Send() {
    const auto interval = opts.rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(1.0 / opts.rate))
                                        : Clock::duration::zero();
    auto next = Clock::now();
    for (uint64_t i = 0; i < opts.frames && !reading_done; ++i) {
      if (opts.rate > 0) {
        while (Clock::now() < next && !reading_done) {  // answers also wake the timer: wait again
          wake.expires_at(next);
          co_await Wait();
        }
        // Advances from the planned time, not from now, so a late frame is followed by quicker
        // ones until the schedule is met. A rate of 50 makes the step 20 ms.
        next += interval;
      } else {
        while (static_cast<int>(pending.size()) >= opts.inflight && !reading_done) {
          // The timeout restarts after each wake-up. When it expires, pending is emptied, so those
          // frames are absent from the count given to Unanswered below.
          wake.expires_after(opts.answer_timeout);
          if (co_await Wait()) pending.clear();  // timed out: give up on those answers
        }
        if (reading_done) break;
      }
      auto f = NextFrame(i);
      // Noted before the write, since the answer may be handled while Flush is still suspended.
      pending[SeqOf(f)] = Clock::now();
      stats.Sent();
      outbox.push_back(std::move(f));
      co_await Flush();
    }
    // Wait for the last answers.
    auto deadline = Clock::now() + opts.answer_timeout;
    while (!pending.empty() && !reading_done && Clock::now() < deadline) {
      wake.expires_at(deadline);
      co_await Wait();
    }
    stats.Unanswered(pending.size());
    pending.clear();
    const auto lingerEnd = Clock::now() + opts.linger;
    while (!reading_done && Clock::now() < lingerEnd) {
      wake.expires_at(lingerEnd);
      co_await Wait();
    }
    boost::system::error_code ignored;
    // Closing makes an outstanding read fail, which ends Read and releases its share of the
    // Session.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

}  // namespace

// stats must outlive the run. address is copied into the Session when the coroutine starts, so the
// caller's array must last until then. The Session is shared because Read is detached and can
// finish after Send.
asio::awaitable<void> RunDevice(DeviceOptions opts, const uint8_t (&address)[6], Stats& stats) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Session>(std::move(opts), address, stats, ex);
  boost::system::error_code ec;
  co_await s->socket.async_connect(s->opts.server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    stats.ConnectFailed();
    co_return;
  }
  // Small frames go out at once instead of waiting to be merged, which would distort the measured
  // answer times.
  s->socket.set_option(tcp::no_delay(true));
  asio::co_spawn(ex, [s]() -> asio::awaitable<void> { co_await s->Read(); }, asio::detached);
  co_await s->Send();
}

}  // namespace uitdsim
