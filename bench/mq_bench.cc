// Message-queue transports: publishes per second of 200-byte messages through each transport, next to
// what a bare client of the same library gets out of the same broker in the same run:
//   *_Transport       our Publish (waits until the client has handled each message)
//   *_BarePerMessage  the library used the same way by hand (the transport's own overhead is the gap)
//   *_BareCeiling     the library at full speed without per-message waiting (the broker's ceiling); the
//                     clock stops only when the last message streamed is written out (MQTT, which has
//                     no answer at QoS 0), delivered (Kafka) or followed by a broker round trip (AMQP)
//   AMQP_BareConfirmWindow/N  one bare client with at most N publishes unconfirmed (the cost of confirms)
// MQTT and AMQP use the brokers named by GBT_TEST_* (scripts/brokers.sh, started by run-bench.sh);
// Kafka uses the client library's in-process mock cluster.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <mqtt/async_client.h>

#include <cstdlib>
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

// ---- AMQP 0-9-1 ----

void BM_AMQP_Transport(benchmark::State& state) {
  PublishShared(state, []() -> base::Result<mq::Transport> {
    mq::RabbitMQConfig c;
    if (!RabbitSettings(c)) return base::Errorf("GBT_TEST_AMQP_* not set");
    return mq::NewRabbit(c, std::chrono::seconds(60), Quiet);
  });
}
// 32 threads: as many publishes at once as the driver's default mapping pool makes.
BENCHMARK(BM_AMQP_Transport)->UseRealTime()->Threads(1)->Threads(4)->Threads(16)->Threads(32);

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
