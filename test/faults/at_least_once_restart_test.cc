// Broker restart at least once, over MQTT and over AMQP. 100 devices send pipelined frames and follow the
// resend rule (a frame unanswered for 3 s is sent again with its serial number, up to five times) while
// the broker stops mid-stream and starts again 2 s later. The program confirms a frame only once the
// broker has acknowledged its point, so the drill claims: every frame the devices were told arrived is
// at the subscriber (a point may arrive twice: counted, not an error); no frame sent while the broker is
// down is confirmed before it starts again; and once it is back every new frame is confirmed, within its
// resends.
//
// MQTT: the drill's private mosquitto, which keeps the subscriber's QoS 1 session and what is queued for
// it across the restart. AMQP: the shared RabbitMQ, its application stopped and started in place
// (rabbitmqctl stop_app / start_app: back within seconds, where a node of the drill's own would first
// have to boot an Erlang VM, make its database and users, twice), with a durable topic exchange of the
// drill's and a durable queue bound to it for every routing key: the persistent messages the broker
// confirmed survive the restart, and the queue is read back at the end.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test/faults/drills.h"

namespace faults {
namespace {

constexpr auto kOutage = 2s;  // from the broker's stop to its start

// A plain AMQP client of the shared RabbitMQ: declares a durable topic exchange and a durable queue bound
// to it for every routing key, reads the queue (counting the points by key), and deletes both at the end.
class RabbitQueue {
 public:
  explicit RabbitQueue(mq::RabbitMQConfig c)
      : c_(std::move(c)),
        exchange_(mq::testing::UniqueName("drill-exchange")),
        queue_(mq::testing::UniqueName("drill-queue")) {}
  ~RabbitQueue() {
    Disconnect();
    if (Connect()) {
      amqp_queue_delete(conn_, 1, amqp_cstring_bytes(queue_.c_str()), 0, 0);
      amqp_exchange_delete(conn_, 1, amqp_cstring_bytes(exchange_.c_str()), 0);
    }
    Disconnect();
  }
  RabbitQueue(const RabbitQueue&) = delete;
  RabbitQueue& operator=(const RabbitQueue&) = delete;

  const std::string& exchange() const { return exchange_; }

  // Declares the exchange and the queue and binds them; the connection is closed afterwards, so the
  // broker's restart leaves this client nothing to lose.
  bool Declare() {
    bool ok = Connect() &&
              amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange_.c_str()), amqp_cstring_bytes("topic"), 0,
                                    1, 0, 0, amqp_empty_table) != nullptr &&
              amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue_.c_str()), 0, 1, 0, 0, amqp_empty_table) !=
                  nullptr &&
              amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue_.c_str()), amqp_cstring_bytes(exchange_.c_str()),
                              amqp_cstring_bytes("#"), amqp_empty_table) != nullptr;
    Disconnect();
    return ok;
  }

  // How many times each point has arrived: what the queue held so far is taken and added to what earlier
  // calls took.
  std::map<std::string, int> Arrived() {
    if (!consuming_) {
      consuming_ = Connect() && amqp_basic_consume(conn_, 1, amqp_cstring_bytes(queue_.c_str()), amqp_empty_bytes, 0,
                                                   1, 0, amqp_empty_table) != nullptr;
      if (!consuming_) {
        Disconnect();
        return arrived_;
      }
    }
    for (;;) {
      amqp_envelope_t e;
      amqp_maybe_release_buffers(conn_);
      timeval idle{0, 200'000};
      amqp_rpc_reply_t r = amqp_consume_message(conn_, &e, &idle, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        // Idle for a moment: all there is for now. Anything else ends the connection; the next call
        // makes a new one.
        if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION || r.library_error != AMQP_STATUS_TIMEOUT) Disconnect();
        return arrived_;
      }
      std::string topic(static_cast<const char*>(e.routing_key.bytes), e.routing_key.len);
      std::replace(topic.begin(), topic.end(), '.', '/');  // the routing key is the topic's parts joined by "."
      const std::string body(static_cast<const char*>(e.message.body.bytes), e.message.body.len);
      if (auto key = PointKey(topic, body); !key.empty()) ++arrived_[key];
      amqp_destroy_envelope(&e);
    }
  }

 private:
  bool Connect() {
    if (conn_ != nullptr) return true;
    conn_ = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(conn_);
    const bool ok = s != nullptr && amqp_socket_open(s, c_.Host.c_str(), c_.Port) == AMQP_STATUS_OK &&
                    amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                               c_.Username.c_str(), c_.Password.c_str())
                            .reply_type == AMQP_RESPONSE_NORMAL &&
                    amqp_channel_open(conn_, 1) != nullptr;
    if (!ok) Disconnect();
    return ok;
  }
  void Disconnect() {
    if (conn_ == nullptr) return;
    amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    consuming_ = false;
  }

  const mq::RabbitMQConfig c_;
  const std::string exchange_;
  const std::string queue_;
  amqp_connection_state_t conn_ = nullptr;
  bool consuming_ = false;
  std::map<std::string, int> arrived_;
};

class AtLeastOnceRestartDrill : public PrivateBrokerDrill, public ::testing::WithParamInterface<std::string> {};

TEST_P(AtLeastOnceRestartDrill, EveryConfirmedFrameArrives) {
  const bool rabbit = GetParam() == "rabbit";
  std::map<std::string, std::string> env = {{"MQ.DELIVERY", "at-least-once"}};
  std::unique_ptr<RabbitQueue> queue;
  mq::testing::SharedRabbitRestart rabbitNode;
  if (rabbit) {
    const mq::RabbitMQConfig c = mq::testing::SharedRabbitConfig();
    queue = std::make_unique<RabbitQueue>(c);
    ASSERT_TRUE(queue->Declare()) << "the drill's exchange and queue";  // before the program publishes
    env.insert({{"MQ.TYPE", "rabbit"},
                {"MQ.RABBIT.HOST", c.Host},
                {"MQ.RABBIT.PORT", std::to_string(c.Port)},
                {"MQ.RABBIT.USERNAME", c.Username},
                {"MQ.RABBIT.PASSWORD", c.Password},
                {"MQ.RABBIT.EXCHANGE", queue->exchange()}});
  }
  StartProgram(env);
  ASSERT_TRUE(Printed(R"("reply":{"code":200,"error":"","result":null})"));
  ResendingDevices devices(port_, {});
  ASSERT_TRUE(devices.connected());
  devices.Start();
  auto confirmed = [&](size_t n) { return e2e::WaitUntil([&] { return devices.figures().confirmed >= n; }); };
  auto logged = [&](const std::string& line, size_t n) {
    return e2e::WaitUntil([&] { return CountLines(program_->Output(), line) >= n; });
  };

  // Two seconds of frames confirmed, then the broker stops mid-stream and starts again kOutage later.
  ASSERT_TRUE(confirmed(20 * kFleet));
  const double stoppedAt = devices.Now();
  const bool stopped = rabbit ? rabbitNode.Stop() : (broker_.Stop(), true);
  const double downAt = devices.Now();
  const size_t confirmedAtStop = devices.figures().confirmed;
  std::this_thread::sleep_for(kOutage);  // the outage itself, not a wait for anything
  const double startedAt = devices.Now();
  const bool started = rabbit ? rabbitNode.Start() : broker_.Start();
  // Back: RabbitMQ once it serves again (the program connects when it next publishes); mosquitto once
  // the program has connected again.
  const bool back = started && (rabbit || logged("MQTT 已连接", 2));
  const double backAt = devices.Now();
  ASSERT_TRUE(stopped && started && back) << (rabbit ? "" : broker_.Log());

  // Two more seconds of frames sent after the broker was back and confirmed; then no new frames, and every
  // frame confirmed or given up.
  auto confirmedSinceBack = [&] {
    size_t n = 0;
    for (const auto& s : devices.frames()) n += s.firstSent >= backAt && s.answers > 0;
    return n;
  };
  EXPECT_TRUE(e2e::WaitUntil([&] { return confirmedSinceBack() >= 20 * kFleet; }, 60s))
      << confirmedSinceBack() << " frames sent after the broker was back are confirmed";
  devices.StopSending();
  EXPECT_TRUE(e2e::WaitUntil([&] { return devices.figures().awaiting == 0; }, 60s))
      << devices.figures().awaiting << " frames still await their answers";
  devices.Stop();
  const ResendingDevices::Figures f = devices.figures();
  const std::vector<ResendingDevices::Sent> frames = devices.frames();

  // Every confirmed frame's point arrives.
  std::map<std::string, int> arrived;
  ConfirmedDelivery d;
  EXPECT_TRUE(e2e::WaitUntil(
      [&] {
        arrived = rabbit ? queue->Arrived() : ArrivedPoints(inbox_->Messages());
        d = CheckConfirmed(frames, arrived);
        return d.missing == 0;
      },
      60s))
      << d.missing << " confirmed frames have no point at the subscriber, among them "
      << ::testing::PrintToString(d.firstMissing);
  // No broker, no confirmation: a frame first sent while the broker was down is confirmed only after it
  // was started again. And once it is back the devices are served again: every frame first sent from then
  // on is confirmed, within its resends.
  size_t sentWhileDown = 0, confirmedWhileDown = 0, lostAfterBack = 0;
  double longestWait = 0;
  for (const auto& s : frames) {
    if (s.firstSent > downAt && s.firstSent < startedAt) {
      ++sentWhileDown;
      confirmedWhileDown += s.answers > 0 && s.confirmedAt < startedAt;
    }
    lostAfterBack += s.firstSent >= backAt && s.answers == 0;
    if (s.answers > 0) longestWait = std::max(longestWait, s.confirmedAt - s.firstSent);
  }
  EXPECT_EQ(confirmedWhileDown, 0u) << "frames confirmed while the broker was down";
  EXPECT_EQ(lostAfterBack, 0u) << "frames first sent after the broker was back were never confirmed";
  EXPECT_EQ(f.strange, 0u) << "answers that confirm no frame sent";
  std::printf(
      "at-least-once broker restart drill (%s): devices=%d frames sent=%zu (%zu while the broker was down) "
      "confirmed=%zu (%zu when it had stopped) given up=%zu resends=%zu answers again=%zu; points arrived=%zu "
      "missing=%zu duplicates=%zu; broker stopping at %.2f s (took %.2f s), started %.2f s later, back after %.2f s "
      "more; longest wait for a confirmation %.2f s\n",
      GetParam().c_str(), kFleet, f.sent, sentWhileDown, f.confirmed, confirmedAtStop, f.givenUp, f.resent,
      f.extraAnswers, arrived.size(), d.missing, d.duplicates, stoppedAt, downAt - stoppedAt, startedAt - downAt,
      backAt - startedAt, longestWait);

  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(Brokers, AtLeastOnceRestartDrill, ::testing::Values("mqtt", "rabbit"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace faults
