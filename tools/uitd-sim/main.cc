// uitd-sim: simulated user information transmission devices. Connects N devices to the centre, sends
// frames of a chosen kind, checks every answer, replies to the centre's commands like a device, and
// prints one JSON summary line.
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/hex.h"
#include "tools/common/flags.h"
#include "tools/uitd-sim/device.h"

namespace {

// Turns command-line flags into one set of device options, runs a coroutine per device on a pool
// of event loops, and prints the shared counters once they have all finished. Flag text is checked
// before any loop exists, so bad input ends the run with the usage text and no connection made.
// The options are copied into each device, while the address table and the counters are shared by
// reference from main's stack. That sharing depends on main joining every thread before it reads
// the summary or returns.
const char kUsage[] =
    "usage: uitd-sim --port N [--host 127.0.0.1] [--devices 1] [--frames 100] [--kind state]\n"
    "                [--inflight 1 | --rate FPS] [--hex FRAME] [--address 100000000001]\n"
    "                [--centre 000000000000] [--major 1] [--sub 0] [--answer-timeout-ms 5000]\n"
    "                [--linger-ms 0] [--threads 1] [--entries 1] [--analogs 1]\n"
    "kinds: state component analog operation device heartbeat hex mix (all data kinds and heartbeats in turn)\n"
    "--entries: components in each component or analog frame, each with its own address\n"
    "--analogs: quantities each component of an analog frame reports, temperature first (1 to 12)\n"
    "  a frame holds at most 126 analog objects (entries x analogs) or 43 component states, so that it fits\n"
    "  the centre's 2048-byte receive buffer\n";

// Writes to stderr so that stdout carries only the JSON summary or requested help. The returned 2
// becomes the exit status, which lets main reject input with a single return statement.
int Usage(const char* why) {
  std::fprintf(stderr, "uitd-sim: %s\n%s", why, kUsage);
  return 2;
}

// Leaves out untouched unless the text decodes to exactly six bytes. The reference-to-array
// parameter makes the compiler reject a buffer of another size.
bool ParseAddress(const std::string& text, uint8_t (&out)[6]) {
  auto b = base::HexDecode(text);
  if (!b || b->size() != 6) return false;
  std::copy(b->begin(), b->end(), out);
  return true;
}

// The address of device i: the base address plus i, as a 48-bit number.
void NthAddress(const uint8_t (&base)[6], uint64_t i, uint8_t (&out)[6]) {
  // The digits are hexadecimal, not decimal: base 100000000001 with i = 9 gives 10000000000a.
  // Carries run through all six bytes, and a sum past ffffffffffff wraps to zero because only the
  // low 48 bits are written back.
  uint64_t v = 0;
  for (uint8_t b : base) v = v << 8 | b;
  v += i;
  for (int k = 5; k >= 0; --k, v >>= 8) out[k] = static_cast<uint8_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  // These defaults apply to flags left off the command line. The port has no default, so its empty
  // string marks it as missing and is tested after parsing.
  std::map<std::string, std::string> flags = {
      {"host", "127.0.0.1"}, {"port", ""}, {"devices", "1"}, {"frames", "100"}, {"kind", "state"},
      {"inflight", "1"}, {"rate", "0"}, {"hex", ""}, {"address", "100000000001"},
      {"centre", "000000000000"}, {"major", "1"}, {"sub", "0"}, {"answer-timeout-ms", "5000"},
      {"linger-ms", "0"}, {"threads", "1"}, {"entries", "1"}, {"analogs", "1"}};
  if (std::string bad = tools::ParseFlags(argc, argv, flags); bad == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  } else if (!bad.empty()) {
    return Usage(bad.c_str());
  }
  if (flags["port"].empty()) return Usage("--port is required");

  uitdsim::DeviceOptions opts;
  auto kind = uitdsim::ParseKind(flags["kind"]);
  if (!kind) return Usage("unknown --kind");
  opts.kind = *kind;
  if (opts.kind == uitdsim::Kind::kHex) {
    std::string hex;
    // Spaces and line breaks are dropped so that a pasted dump can be used as is. The cast matters
    // because isspace is undefined for negative char values.
    for (char c : flags["hex"]) if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
    auto b = base::HexDecode(hex);
    if (!b || b->size() < 30) return Usage("--hex must be a whole frame in hexadecimal");
    opts.hex_frame = *b;
  }
  uint8_t base_address[6];
  if (!ParseAddress(flags["address"], base_address)) return Usage("--address must be 12 hex digits");
  if (!ParseAddress(flags["centre"], opts.centre)) return Usage("--centre must be 12 hex digits");
  int devices = 0, threads = 1;
  // The number conversions and make_address throw on text they cannot read, and the single catch
  // below turns each such failure into a usage error.
  try {
    devices = std::stoi(flags["devices"]);
    // At least one thread is needed, since the thread count is the divisor when devices are dealt
    // out to loops.
    threads = std::max(1, std::stoi(flags["threads"]));
    opts.frames = std::stoull(flags["frames"]);
    opts.inflight = std::max(1, std::stoi(flags["inflight"]));
    opts.rate = std::stod(flags["rate"]);
    opts.major = static_cast<uint8_t>(std::stoi(flags["major"]));
    opts.sub = static_cast<uint8_t>(std::stoi(flags["sub"]));
    opts.answer_timeout = std::chrono::milliseconds(std::stoll(flags["answer-timeout-ms"]));
    opts.linger = std::chrono::milliseconds(std::stoll(flags["linger-ms"]));
    opts.entries = std::stoi(flags["entries"]);
    opts.analogs = std::stoi(flags["analogs"]);
    opts.server = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(flags["host"]),
                                                 static_cast<uint16_t>(std::stoi(flags["port"])));
  } catch (const std::exception& e) {
    return Usage((std::string("bad number or address: ") + e.what()).c_str());
  }
  if (opts.analogs < 1 || opts.analogs > uitdsim::kAnalogKinds) return Usage("--analogs must be 1 to 12");
  // Only analog frames multiply components by readings, and the mix includes them. With 12
  // quantities, 10 components make 120 objects and fit the limit of 126, while 11 make 132 and are
  // refused. For other kinds the factor is 1.
  const int analogs = opts.kind == uitdsim::Kind::kAnalog || opts.kind == uitdsim::Kind::kMix ? opts.analogs : 1;
  if (opts.entries < 1 || opts.entries * analogs > uitdsim::MaxObjects(opts.kind)) {
    const std::string why = "--entries x --analogs must be 1 to " + std::to_string(uitdsim::MaxObjects(opts.kind)) +
                            " for this --kind";
    return Usage(why.c_str());
  }

  // One single-threaded event loop per thread; devices are dealt out round robin, so a device's state is
  // only ever touched by one thread.
  uitdsim::Stats stats;
  // Held by pointer because an io_context can be neither copied nor moved.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  for (int t = 0; t < threads; ++t) loops.push_back(std::make_unique<boost::asio::io_context>(1));
  std::vector<std::array<uint8_t, 6>> addresses(static_cast<size_t>(devices));
  for (int d = 0; d < devices; ++d) {
    uint8_t a[6];
    NthAddress(base_address, static_cast<uint64_t>(d), a);
    std::copy(a, a + 6, addresses[static_cast<size_t>(d)].begin());
    auto& loop = *loops[static_cast<size_t>(d % threads)];
    // This only queues the coroutine; its body starts when the loop runs. By then the loop
    // variable has moved on, so d is captured by value.
    boost::asio::co_spawn(
        loop,
        [&, d, opts]() -> boost::asio::awaitable<void> {
          uint8_t addr[6];
          std::copy(addresses[static_cast<size_t>(d)].begin(), addresses[static_cast<size_t>(d)].end(), addr);
          co_await uitdsim::RunDevice(opts, addr, stats);
        },
        boost::asio::detached);
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> runners;
  // run() returns when its loop has no work left, which means its devices are done. A loop that
  // was given no device returns at once.
  for (auto& loop : loops) runners.emplace_back([&loop] { loop->run(); });
  for (auto& r : runners) r.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s\n", stats.Summary(devices, elapsed).c_str());
  // The status is 0 even when answers were bad or connections failed, so a calling script has to
  // read the summary.
  return 0;
}
