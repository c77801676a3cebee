// Message-queue transports: publishes per second of 200-byte messages through each transport, next to
// what a bare client of the same library gets out of the same broker in the same run:
//   *_Transport       our Publish (waits until the client has handled each message)
//   *_BarePerMessage  the library used the same way by hand (the transport's own overhead is the gap)
//   *_BareCeiling     the library at full speed without per-message waiting (the broker's ceiling); the
//                     clock stops only when the last message streamed is written out (MQTT, which has
//                     no answer at QoS 0), delivered (Kafka) or followed by a broker round trip (AMQP)
//   AMQP_BareConfirmWindow/N  one bare client with at most N publishes unconfirmed (the cost of confirms)
//   MQTT_TransportAsync/mode/N  our PublishAsync from one thread with at most N publishes not yet told, a
//                     full window refilled in halves (mode 0: at most once, told when written; 1: at least
//                     once, told on PUBACK)
//   MQTT_BareBatchQoS0/N  hand-encoded QoS 0 PUBLISH packets, N per write on a blocking socket (the ceiling
//                     of a batching publisher)
//   MQTT_BareQoS1Window/N hand-encoded QoS 1 PUBLISH packets, at most N unacknowledged, written in batches
//                     of up to 16; a full window waits until half of it is acknowledged
// The MQTT cases report cpu_us: CPU time of the whole process (every thread) per message, from getrusage.
// MQTT and AMQP use the brokers named by GBT_TEST_* (scripts/brokers.sh, started by run-bench.sh);
// Kafka uses the client library's in-process mock cluster.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <mqtt/async_client.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "runtime/conn/mq/transports.h"

namespace {

const std::string kPayload(200, 'x');
const std::vector<std::string> kParts = {"data", "p1", "t1", "d1"};

void Quiet(logger::Severity, std::string_view) {}

// True on the timed loop's last iteration, counting them in `n`. A ceiling finishes its stream there,
// inside the clock: what still waits in the client's queue or in the sockets when the loop ends would
// otherwise count as delivered, and a backlog of half a second of messages has been seen in one run.
bool LastIteration(const benchmark::State& state, int64_t& n) { return ++n == state.max_iterations; }

bool Env(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  out = v;
  return true;
}

// Host, port, user and password of a broker from GBT_TEST_<kind>_*.
template <typename Config>
bool BrokerFromEnv(const std::string& kind, Config& c) {
  std::string port;
  std::string prefix = "GBT_TEST_" + kind + "_";
  bool ok = Env((prefix + "HOST").c_str(), c.Host) && Env((prefix + "PORT").c_str(), port) &&
            Env((prefix + "USER").c_str(), c.Username) && Env((prefix + "PASSWORD").c_str(), c.Password);
  if (ok) c.Port = std::atoi(port.c_str());
  return ok;
}

bool MQTTSettings(mq::MQTTConfig& c) { return BrokerFromEnv("MQTT", c); }

bool RabbitSettings(mq::RabbitMQConfig& c) {
  c.Exchange = "amq.topic";  // exists on every broker; no queue is bound, as in the MQTT figures
  return BrokerFromEnv("AMQP", c);
}

// Publishes through one transport shared by all threads of the benchmark: thread 0 opens it with
// `open` before the timed loop (the threads meet at its start) and cleans it up after.
void PublishShared(benchmark::State& state, const std::function<base::Result<mq::Transport>()>& open) {
  static mq::Transport shared;
  if (state.thread_index() == 0) {
    if (auto t = open()) {
      shared = *t;
    } else {
      state.SkipWithError(t.error().message().c_str());
    }
  }
  for (auto _ : state) {
    if (!shared.mq) break;
    if (!shared.mq->Publish(base::Context(), kParts, kPayload).ok()) state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && shared.mq) {
    shared.cleanup();
    shared = {};
  }
}

// ---- MQTT ----

void BM_MQTT_Transport(benchmark::State& state) {
  PublishShared(state, []() -> base::Result<mq::Transport> {
    mq::MQTTConfig c;
    if (!MQTTSettings(c)) return base::Errorf("GBT_TEST_MQTT_* not set");
    return mq::NewMQTT(c, std::chrono::seconds(60), Quiet);
  });
}
BENCHMARK(BM_MQTT_Transport)->UseRealTime()->Threads(1)->Threads(4);

std::unique_ptr<mqtt::async_client> BareMQTT(benchmark::State& state) {
  mq::MQTTConfig c;
  if (!MQTTSettings(c)) {
    state.SkipWithError("GBT_TEST_MQTT_* not set");
    return nullptr;
  }
  auto client = std::make_unique<mqtt::async_client>(fmt::format("tcp://{}:{}", c.Host, c.Port), "");
  auto opts = mqtt::connect_options_builder().mqtt_version(MQTTVERSION_3_1_1).clean_session(true)
                  .user_name(c.Username).password(c.Password).finalize();
  client->connect(opts)->wait();
  return client;
}

void BM_MQTT_BarePerMessage(benchmark::State& state) {
  auto client = BareMQTT(state);
  if (!client) return;
  for (auto _ : state) client->publish("data/p1/t1/d1", kPayload.data(), kPayload.size(), 0, false)->wait();
  state.SetItemsProcessed(state.iterations());
  client->disconnect()->wait();
}
BENCHMARK(BM_MQTT_BarePerMessage)->UseRealTime();

void BM_MQTT_BareCeiling(benchmark::State& state) {
  auto client = BareMQTT(state);
  if (!client) return;
  // Waits once per window of publishes: the client queues without limit, and a long queue costs it
  // more than the broker.
  const int64_t window = state.range(0);
  mqtt::delivery_token_ptr last;
  int64_t n = 0;
  for (auto _ : state) {
    last = client->publish("data/p1/t1/d1", kPayload.data(), kPayload.size(), 0, false);
    if (LastIteration(state, n) || n % window == 0) last->wait();
  }
  state.SetItemsProcessed(state.iterations());
  client->disconnect()->wait();
}
BENCHMARK(BM_MQTT_BareCeiling)->UseRealTime()->Arg(10)->Arg(100);

// CPU time of the process so far, in microseconds (all threads: the transport's own included).
double ProcessCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Reports the CPU per message of the timed loop that began at `cpuBefore`.
void ReportCpu(benchmark::State& state, double cpuBefore) {
  state.SetItemsProcessed(state.iterations());
  if (state.iterations() > 0) {
    state.counters["cpu_us"] = (ProcessCpuMicros() - cpuBefore) / static_cast<double>(state.iterations());
  }
}

// A completion shared by a window of publishes: counts those not yet told, and any failure. A full window
// is refilled in halves (as the bare QoS 1 publisher does), so neither side wakes for every message.
class Window final : public mq::Completion {
 public:
  void Done(mq::PublishResult r) noexcept override {
    if (!r.status.ok()) failed_.store(true, std::memory_order_relaxed);
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == wakeAt_.load(std::memory_order_relaxed) + 1) {
      outstanding_.notify_one();
    }
  }
  // Counts one more publish; when `limit` are untold, first waits until half of them are.
  void Acquire(int64_t limit) {
    if (outstanding_.load(std::memory_order_acquire) >= limit) WaitDownTo(limit / 2);
    outstanding_.fetch_add(1, std::memory_order_acq_rel);
  }
  void Drain() { WaitDownTo(0); }
  bool failed() const { return failed_.load(); }

 private:
  void WaitDownTo(int64_t level) {
    wakeAt_.store(level, std::memory_order_relaxed);
    for (int64_t n = outstanding_.load(std::memory_order_acquire); n > level;
         n = outstanding_.load(std::memory_order_acquire)) {
      outstanding_.wait(n, std::memory_order_acquire);
    }
  }

  std::atomic<int64_t> outstanding_{0};
  std::atomic<int64_t> wakeAt_{0};
  std::atomic<bool> failed_{false};
};

// One thread, at most range(1) publishes untold at a time, through the transport `open` makes in mode
// range(0). The clock stops once every publish is told.
void PublishAsyncWindow(benchmark::State& state,
                        const std::function<base::Result<mq::Transport>(mq::Delivery)>& open) {
  const auto mode = state.range(0) == 0 ? mq::Delivery::kAtMostOnce : mq::Delivery::kAtLeastOnce;
  auto t = open(mode);
  if (!t) {
    state.SkipWithError(t.error().message().c_str());
    return;
  }
  Window window;
  const int64_t limit = state.range(1);
  int64_t n = 0;
  const double cpu = ProcessCpuMicros();
  for (auto _ : state) {
    window.Acquire(limit);
    t->mq->PublishAsync(base::Context(), kParts, kPayload, &window);
    if (LastIteration(state, n)) window.Drain();
  }
  ReportCpu(state, cpu);
  if (window.failed()) state.SkipWithError("a publish failed");
  t->cleanup();
}

void BM_MQTT_TransportAsync(benchmark::State& state) {
  PublishAsyncWindow(state, [](mq::Delivery mode) -> base::Result<mq::Transport> {
    mq::MQTTConfig c;
    if (!MQTTSettings(c)) return base::Errorf("GBT_TEST_MQTT_* not set");
    return mq::NewMQTT(c, std::chrono::seconds(60), Quiet, mode);
  });
}
BENCHMARK(BM_MQTT_TransportAsync)->UseRealTime()->ArgNames({"mode", "window"})
    ->Args({0, 64})->Args({0, 1024})->Args({1, 64})->Args({1, 1024});

// The shared broker through a plain blocking socket after a hand-encoded CONNECT and its CONNACK; -1 when
// there is none (the benchmark is skipped with the reason).
int BareMQTTSocket(benchmark::State& state) {
  mq::MQTTConfig c;
  if (!MQTTSettings(c)) {
    state.SkipWithError("GBT_TEST_MQTT_* not set");
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(c.Port));
  inet_pton(AF_INET, c.Host.c_str(), &a.sin_addr);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("bare MQTT connection failed");
    close(fd);
    return -1;
  }
  auto str = [](std::string& out, const std::string& s) {
    out.push_back(static_cast<char>(s.size() >> 8));
    out.push_back(static_cast<char>(s.size() & 0xFF));
    out += s;
  };
  std::string body;
  str(body, "MQTT");
  body += std::string{4, static_cast<char>(0xC2), 0, 60};
  str(body, "");
  str(body, c.Username);
  str(body, c.Password);
  std::string connect{0x10, static_cast<char>(body.size())};
  connect += body;
  char ack[4];
  if (send(fd, connect.data(), connect.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(connect.size()) ||
      recv(fd, ack, sizeof ack, MSG_WAITALL) != 4 || ack[0] != 0x20 || ack[3] != 0) {
    state.SkipWithError("bare MQTT CONNECT refused");
    close(fd);
    return -1;
  }
  return fd;
}

// A PUBLISH of kPayload to data/p1/t1/d1: QoS 0, or QoS 1 with identifier `id`.
std::string BarePublishPacket(int qos, uint16_t id) {
  const std::string topic = "data/p1/t1/d1";
  const size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + kPayload.size();
  std::string p{static_cast<char>(qos > 0 ? 0x32 : 0x30)};
  for (size_t n = remaining;;) {  // remaining length, little-endian base 128
    const auto b = static_cast<char>(n % 128);
    n /= 128;
    p.push_back(static_cast<char>(n > 0 ? (b | 0x80) : b));
    if (n == 0) break;
  }
  p.push_back(0);
  p.push_back(static_cast<char>(topic.size()));
  p += topic;
  if (qos > 0) {
    p.push_back(static_cast<char>(id >> 8));
    p.push_back(static_cast<char>(id & 0xFF));
  }
  return p + kPayload;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void BM_MQTT_BareBatchQoS0(benchmark::State& state) {
  int fd = BareMQTTSocket(state);
  if (fd < 0) return;
  const std::string packet = BarePublishPacket(0, 0);
  const int64_t batch = state.range(0);
  std::string out;
  int64_t n = 0;
  const double cpu = ProcessCpuMicros();
  for (auto _ : state) {
    out += packet;
    if ((LastIteration(state, n) || n % batch == 0) && !WriteAll(fd, std::exchange(out, {}))) {
      state.SkipWithError("write failed");
    }
  }
  ReportCpu(state, cpu);
  close(fd);
}
BENCHMARK(BM_MQTT_BareBatchQoS0)->UseRealTime()->Arg(16)->Arg(128);

void BM_MQTT_BareQoS1Window(benchmark::State& state) {
  int fd = BareMQTTSocket(state);
  if (fd < 0) return;
  std::string packet = BarePublishPacket(1, 0);
  const size_t idAt = packet.size() - kPayload.size() - 2;
  const int64_t window = state.range(0);
  int64_t sent = 0, acked = 0, n = 0;
  uint16_t id = 0;
  std::string out;
  char in[4096];
  size_t have = 0;
  // Reads PUBACKs until at most `limit` publishes are unacknowledged.
  auto settle = [&](int64_t limit) {
    while (sent - acked > limit) {
      ssize_t got = recv(fd, in + have, sizeof in - have, 0);
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
      const size_t whole = have / 4 * 4;  // every packet a broker sends a publisher here is a 4-byte PUBACK
      acked += static_cast<int64_t>(whole / 4);
      std::memmove(in, in + whole, have - whole);
      have -= whole;
    }
    return true;
  };
  const double cpu = ProcessCpuMicros();
  for (auto _ : state) {
    id = id == 65535 ? 1 : id + 1;
    packet[idAt] = static_cast<char>(id >> 8);
    packet[idAt + 1] = static_cast<char>(id & 0xFF);
    out += packet;
    ++sent;
    // A full window is refilled in halves, so acknowledgements are read many at a time.
    const bool last = LastIteration(state, n);
    if (last || n % 16 == 0 || sent - acked >= window) {
      const int64_t limit = last ? 0 : sent - acked >= window ? window / 2 : window;
      if (!WriteAll(fd, std::exchange(out, {})) || !settle(limit)) state.SkipWithError("no PUBACK");
    }
  }
  ReportCpu(state, cpu);
  close(fd);
}
BENCHMARK(BM_MQTT_BareQoS1Window)->UseRealTime()->Arg(64)->Arg(1024);

// ---- AMQP 0-9-1 ----

void BM_AMQP_Transport(benchmark::State& state) {
  PublishShared(state, []() -> base::Result<mq::Transport> {
    mq::RabbitMQConfig c;
    if (!RabbitSettings(c)) return base::Errorf("GBT_TEST_AMQP_* not set");
    return mq::NewRabbit(c, std::chrono::seconds(60), Quiet);
  });
}
// 32 threads: as many publishes at once as the driver's mapping pool used to make while it waited.
BENCHMARK(BM_AMQP_Transport)->UseRealTime()->Threads(1)->Threads(4)->Threads(16)->Threads(32);

// The asynchronous publish from one thread with a window of publishes untold, as the driver publishes now;
// beside the bare client's confirm window and streaming ceiling below.
void BM_AMQP_TransportAsync(benchmark::State& state) {
  PublishAsyncWindow(state, [](mq::Delivery mode) -> base::Result<mq::Transport> {
    mq::RabbitMQConfig c;
    if (!RabbitSettings(c)) return base::Errorf("GBT_TEST_AMQP_* not set");
    return mq::NewRabbit(c, std::chrono::seconds(60), Quiet, mode);
  });
}
// At most once only: at least once every message is mandatory, and the benchmark's exchange routes to no
// queue, so each would (rightly) fail as unroutable.
BENCHMARK(BM_AMQP_TransportAsync)->UseRealTime()->ArgNames({"mode", "window"})->Args({0, 64})->Args({0, 1024});

// A bare client connection to the test broker with channel 1 open (in confirm mode when `confirm`), or
// nullptr when there is none (the benchmark is skipped with the reason).
amqp_connection_state_t BareAMQP(benchmark::State& state, bool confirm) {
  mq::RabbitMQConfig c;
  if (!RabbitSettings(c)) {
    state.SkipWithError("GBT_TEST_AMQP_* not set");
    return nullptr;
  }
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(s, c.Host.c_str(), c.Port) != AMQP_STATUS_OK ||
      amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, c.Username.c_str(),
                 c.Password.c_str()).reply_type != AMQP_RESPONSE_NORMAL) {
    state.SkipWithError("bare AMQP connection failed");
    amqp_destroy_connection(conn);
    return nullptr;
  }
  amqp_channel_open(conn, 1);
  if (confirm) amqp_confirm_select(conn, 1);
  return conn;
}

// Closes channel 1 (a round trip: everything published before it was taken in) and the connection.
void CloseBareAMQP(amqp_connection_state_t conn) {
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

void BarePublish(amqp_connection_state_t conn, amqp_channel_t ch) {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  amqp_basic_publish(conn, ch, amqp_cstring_bytes("amq.topic"), amqp_cstring_bytes("data.p1.t1.d1"), 0, 0, &props,
                     amqp_bytes_t{kPayload.size(), const_cast<char*>(kPayload.data())});
}

// One channel kept open in confirm mode, each publish followed by the wait for its confirmation (the
// transport's pattern with a single publishing thread).
void BM_AMQP_BarePerMessage(benchmark::State& state) {
  amqp_connection_state_t conn = BareAMQP(state, true);
  if (conn == nullptr) return;
  for (auto _ : state) {
    BarePublish(conn, 1);
    for (;;) {
      amqp_frame_t frame;
      if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK) {
        state.SkipWithError("no confirmation");
        break;
      }
      if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_ACK_METHOD) break;
    }
    amqp_maybe_release_buffers(conn);
  }
  CloseBareAMQP(conn);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AMQP_BarePerMessage)->UseRealTime();

// One channel in confirm mode, at most `window` publishes unconfirmed at a time, by one thread: what the
// broker's confirmations cost with as many in flight as the transport has publishing threads (4), and
// with a window that hides the round trip (64).
void BM_AMQP_BareConfirmWindow(benchmark::State& state) {
  amqp_connection_state_t conn = BareAMQP(state, true);
  if (conn == nullptr) return;
  const uint64_t window = static_cast<uint64_t>(state.range(0));
  uint64_t sent = 0, confirmed = 0;
  // Reads acknowledgements until at most `limit` publishes are unconfirmed.
  auto settle = [&](uint64_t limit) {
    while (sent - confirmed > limit) {
      amqp_frame_t frame;
      if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK) {
        state.SkipWithError("no confirmation");
        return false;
      }
      if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
        confirmed = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded)->delivery_tag;
      }
    }
    amqp_maybe_release_buffers(conn);
    return true;
  };
  for (auto _ : state) {
    BarePublish(conn, 1);
    ++sent;
    if (!settle(window - 1)) break;
  }
  settle(0);
  CloseBareAMQP(conn);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AMQP_BareConfirmWindow)->UseRealTime()->Arg(4)->Arg(64);

// One channel kept open, publishes streamed without any round trip until the last, after which one
// basic.qos round trip waits until the broker has taken in every message before it.
void BM_AMQP_BareCeiling(benchmark::State& state) {
  amqp_connection_state_t conn = BareAMQP(state, false);
  if (conn == nullptr) return;
  int64_t n = 0;
  for (auto _ : state) {
    BarePublish(conn, 1);
    if (LastIteration(state, n) && amqp_basic_qos(conn, 1, 0, 0, 0) == nullptr) state.SkipWithError("no qos-ok");
  }
  CloseBareAMQP(conn);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AMQP_BareCeiling)->UseRealTime();

// ---- Kafka (in-process mock cluster) ----

struct MockCluster {
  rd_kafka_t* rk = nullptr;
  std::string bootstraps;
  MockCluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "test.mock.num.brokers", "1", err, sizeof err);
    rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
    rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    rd_kafka_mock_cluster_t* mc = rd_kafka_handle_mock_cluster(rk);
    bootstraps = rd_kafka_mock_cluster_bootstraps(mc);
    rd_kafka_mock_topic_create(mc, "data", 4, 1);
  }
  ~MockCluster() { rd_kafka_destroy(rk); }
};

void BM_Kafka_Transport(benchmark::State& state) {
  static std::unique_ptr<MockCluster> cluster;
  PublishShared(state, []() -> base::Result<mq::Transport> {
    cluster = std::make_unique<MockCluster>();
    mq::KafkaConfig c;
    c.Brokers = {cluster->bootstraps};
    return mq::NewKafka(c, std::chrono::seconds(60), Quiet);
  });
  if (state.thread_index() == 0) cluster.reset();
}
BENCHMARK(BM_Kafka_Transport)->UseRealTime()->Threads(1)->Threads(4);

void BM_Kafka_TransportAsync(benchmark::State& state) {
  static std::unique_ptr<MockCluster> cluster;
  PublishAsyncWindow(state, [](mq::Delivery mode) -> base::Result<mq::Transport> {
    cluster = std::make_unique<MockCluster>();
    mq::KafkaConfig c;
    c.Brokers = {cluster->bootstraps};
    return mq::NewKafka(c, std::chrono::seconds(60), Quiet, mode);
  });
  cluster.reset();
}
BENCHMARK(BM_Kafka_TransportAsync)->UseRealTime()->ArgNames({"mode", "window"})
    ->Args({0, 1024})->Args({1, 1024});

rd_kafka_t* BareProducer(const std::string& bootstraps, int* delivered) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "0", err, sizeof err);
  rd_kafka_conf_set_opaque(conf, delivered);
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t*, void* opaque) {
    ++*static_cast<int*>(opaque);
  });
  return rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
}

// Produces one message, waiting for room when the client's queue is full.
void Produce(rd_kafka_t* p) {
  while (rd_kafka_producev(p, RD_KAFKA_V_TOPIC("data"), RD_KAFKA_V_KEY("p1/t1/d1", 8),
                    RD_KAFKA_V_VALUE(const_cast<char*>(kPayload.data()), kPayload.size()),
                           RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
    rd_kafka_poll(p, 10);
  }
}

void BM_Kafka_BarePerMessage(benchmark::State& state) {
  MockCluster cluster;
  int delivered = 0;
  rd_kafka_t* p = BareProducer(cluster.bootstraps, &delivered);
  for (auto _ : state) {
    int want = delivered + 1;
    Produce(p);
    while (delivered < want) rd_kafka_poll(p, 100);
  }
  state.SetItemsProcessed(state.iterations());
  rd_kafka_destroy(p);
}
BENCHMARK(BM_Kafka_BarePerMessage)->UseRealTime();

void BM_Kafka_BareCeiling(benchmark::State& state) {
  MockCluster cluster;
  int delivered = 0;
  rd_kafka_t* p = BareProducer(cluster.bootstraps, &delivered);
  int64_t n = 0;
  for (auto _ : state) {
    Produce(p);
    rd_kafka_poll(p, 0);
    if (LastIteration(state, n) && rd_kafka_flush(p, 30000) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      state.SkipWithError("flush timed out");
    }
  }
  state.SetItemsProcessed(state.iterations());
  rd_kafka_destroy(p);
}
BENCHMARK(BM_Kafka_BareCeiling)->UseRealTime();

}  // namespace
