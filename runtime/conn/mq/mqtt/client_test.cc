// The MQTT client against a fake broker: a plain socket in the test that answers with whatever bytes the
// test plants, so the client's handling of broken brokers is seen without a broker process.
#include "runtime/conn/mq/mqtt/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/conn/mq/mqtt/codec.h"
#include "runtime/conn/mq/test_support.h"
#include "runtime/conn/mq/transports.h"

namespace mq::mqtt {
namespace {

using namespace std::chrono_literals;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A listener on a loopback port that serves each connection it accepts with `serve(fd, n)` (n counts the
// connections from 0) on a thread of its own. The connections are shut down and joined by the destructor.
class FakeBroker {
 public:
  using Serve = std::function<void(int fd, int n)>;
  explicit FakeBroker(Serve serve) : serve_(std::move(serve)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (int n = 0;; ++n) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lk(mu_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd, n] { serve_(fd, n); });
      }
    });
  }
  ~FakeBroker() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) close(fd);
    close(listener_);
  }
  int port() const { return port_; }

  // The next whole packet on `fd`, or "" when the stream ends first.
  static std::string ReadPacket(int fd) {
    std::string p;
    auto get = [&](size_t n) {
      while (n > 0) {
        char buf[4096];
        ssize_t got = recv(fd, buf, std::min(n, sizeof buf), 0);
        if (got <= 0) return false;
        p.append(buf, static_cast<size_t>(got));
        n -= static_cast<size_t>(got);
      }
      return true;
    };
    if (!get(1)) return "";
    size_t remaining = 0;
    for (int shift = 0;; shift += 7) {
      if (!get(1)) return "";
      remaining |= static_cast<size_t>(p.back() & 0x7F) << shift;
      if ((p.back() & 0x80) == 0) break;
    }
    return get(remaining) ? p : "";
  }
  static void Send(int fd, const std::string& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

 private:
  Serve serve_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

const std::string kAccepted = Bytes({0x20, 0x02, 0x00, 0x00});

Options Local(int port, testing::LogRecorder& log, Delivery delivery = Delivery::kAtMostOnce) {
  Options o;
  o.config.Host = "127.0.0.1";
  o.config.Port = port;
  o.config.Username = "drv";
  o.config.Password = "pw";
  o.timeout = 30s;
  o.log = log.Sink();
  o.delivery = delivery;
  o.reconnectMin = 20ms;
  return o;
}

// The first connection fails with a clear error, whatever the broker answers to CONNECT, and sends what
// the broker must see.
TEST(MQTTClientTest, ABrokerThatAnswersCONNECTWronglyFailsTheFirstConnection) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Bytes({0x20, 0x02, 0x00, 0x05}), "MQTT error [5]: CONNACK return code"},
      {Bytes({0x20, 0x02, 0x00, 0x86}), "MQTT error [134]: CONNACK return code"},
      {Bytes({0x20, 0x03, 0x00, 0x00, 0x00}), "MQTT protocol error: CONNACK remaining length 3, expected 2"},
      {Bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF}), "MQTT protocol error: CONNACK remaining length longer than 4 bytes"},
      {Bytes({0x20, 0x02, 0x80, 0x00}), "MQTT protocol error: CONNACK acknowledge flags 0x80, reserved bits set"},
      {Bytes({0x40, 0x02, 0x00, 0x01}), "MQTT protocol error: the broker sent packet type 4 before CONNACK"},
      {Bytes({0x70, 0x02, 0x00, 0x01}), "MQTT protocol error: unexpected packet type 7 from the broker"},
      {kAccepted + Bytes({0x40}), "MQTT protocol error: the broker sent data after CONNACK unasked"},
      {"", "MQTT error [-1]: TCP/TLS connect failure"},  // closes without a word
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(want);
    std::mutex mu;  // the broker's thread writes what it read; a socket's order is invisible to race checkers
    std::string connect;
    FakeBroker broker([&](int fd, int n) {
      if (n > 0) return;
      {
        std::string packet = FakeBroker::ReadPacket(fd);
        std::lock_guard lock(mu);
        connect = std::move(packet);
      }
      if (answer.empty()) {
        shutdown(fd, SHUT_RDWR);
        return;
      }
      FakeBroker::Send(fd, answer);
      FakeBroker::ReadPacket(fd);  // until the client hangs up
    });
    testing::LogRecorder log;
    auto t = NewMQTT(Local(broker.port(), log).config, 30s, log.Sink());
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), want);
    // MQTT 3.1.1, clean session, user name and password, keep-alive 60 s, no client identifier.
    std::lock_guard lock(mu);
    EXPECT_EQ(connect, Bytes({0x10, 21, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x03,
                              'd', 'r', 'v', 0x00, 0x02, 'p', 'w'}));
  }
}

// A malformed PUBACK ends the connection, not the process; the publish in flight goes back to the front of
// the offline buffer and is sent again, flagged as a re-send, on the next connection.
TEST(MQTTClientTest, AMalformedPUBACKEndsTheConnectionAndThePublishIsSentAgain) {
  std::mutex mu;
  std::vector<std::string> publishes;
  FakeBroker broker([&](int fd, int n) {
    FakeBroker::ReadPacket(fd);
    FakeBroker::Send(fd, kAccepted);
    std::string p = FakeBroker::ReadPacket(fd);
    {
      std::lock_guard lk(mu);
      publishes.push_back(p);
    }
    if (p.empty()) return;
    const std::string id = p.substr(p.size() - 3, 2);  // "t", then the identifier, then one payload byte
    FakeBroker::Send(fd, n == 0 ? Bytes({0x40, 0x03}) + id + "x" : Bytes({0x40, 0x02}) + id);
    FakeBroker::ReadPacket(fd);
  });
  testing::LogRecorder log;
  Client c(Local(broker.port(), log, Delivery::kAtLeastOnce));
  ASSERT_TRUE(c.Start().ok());
  EXPECT_TRUE(c.Publish(base::Context(), {{"t"}}, "p").ok());
  EXPECT_EQ(log.Count("MQTT Lost错误: MQTT protocol error: PUBACK remaining length 3, expected 2"), 1u);
  EXPECT_EQ(log.Count("MQTT 已连接"), 2u);
  std::lock_guard lk(mu);
  ASSERT_EQ(publishes.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(publishes[0][0]), 0x32);  // QoS 1
  EXPECT_EQ(static_cast<uint8_t>(publishes[1][0]), 0x3A);  // QoS 1, DUP
  EXPECT_EQ(publishes[0].substr(2, 3), Bytes({0x00, 0x01, 't'}));
  EXPECT_EQ(publishes[1].back(), 'p');
  BufferCounts counts = c.Buffer();
  EXPECT_EQ(counts.buffered, 1u);
  EXPECT_EQ(counts.sent, 1u);
  EXPECT_EQ(counts.dropped, 0u);
}

// Silence for the keep-alive period brings a PINGREQ; a broker that does not answer it in time is taken
// for lost, and the connection is made again.
TEST(MQTTClientTest, ABrokerThatDoesNotAnswerPINGREQIsTakenForLost) {
  std::atomic<int> pings{0};
  FakeBroker broker([&](int fd, int n) {
    FakeBroker::ReadPacket(fd);
    FakeBroker::Send(fd, kAccepted);
    for (std::string p; !(p = FakeBroker::ReadPacket(fd)).empty();) {
      if (p == Bytes({0xC0, 0x00})) {
        ++pings;
        if (n == 0) FakeBroker::Send(fd, Bytes({0xD0, 0x00}));  // the first connection answers once
        n = 1;
      }
    }
  });
  testing::LogRecorder log;
  Options o = Local(broker.port(), log);
  o.keepAlive = 1s;
  o.pingTimeout = 300ms;
  Client c(o);
  ASSERT_TRUE(c.Start().ok());
  ASSERT_TRUE(log.WaitForLines("MQTT Lost错误: no PINGRESP within 300 ms", 1));
  ASSERT_TRUE(log.WaitForLines("MQTT 已连接", 2));
  EXPECT_GE(pings.load(), 2);
  c.Close();
}

// A broker that takes the bytes and never acknowledges: every publish, however many threads make them,
// completes exactly once, with the timeout error, within the timeout.
TEST(MQTTClientTest, UnacknowledgedPublishesEachFailOnceAtTheirDeadline) {
  FakeBroker broker([&](int fd, int) {
    FakeBroker::ReadPacket(fd);
    FakeBroker::Send(fd, kAccepted);
    while (!FakeBroker::ReadPacket(fd).empty()) {
    }
  });
  testing::LogRecorder log;
  Options o = Local(broker.port(), log, Delivery::kAtLeastOnce);
  o.timeout = 300ms;
  o.window = 16;  // most wait for room in the window, the rest in flight
  Client c(o);
  ASSERT_TRUE(c.Start().ok());

  struct Count final : Completion {
    std::atomic<int> ok{0}, timedOut{0}, other{0};
    void Done(PublishResult r) noexcept override {
      if (r.status.ok()) {
        ++ok;
      } else if (r.status.message() == "MQTT 发送超时: 超过 300 毫秒未完成") {
        ++timedOut;
      } else {
        ++other;
      }
    }
  } count;
  // One publish, written while the connection's thread sleeps until the keep-alive: the thread is woken for
  // its deadline.
  c.PublishAsync(base::Context(), {{"t"}}, "x", &count);
  ASSERT_TRUE(testing::WaitUntil([&] { return count.timedOut.load() == 1; }, 5s)) << "not failed at its deadline";
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) c.PublishAsync(base::Context(), {{"t"}}, "x", &count);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(testing::WaitUntil([&] { return count.timedOut.load() == kThreads * kEach + 1; }, 30s));
  c.Close();
  EXPECT_EQ(count.ok.load(), 0);
  EXPECT_EQ(count.other.load(), 0);
  EXPECT_EQ(count.timedOut.load(), kThreads * kEach + 1);
}

// An urgent publish overtakes the routine ones waiting for room in the window, taking its own topic's
// waiting publishes along ahead of it, so each topic keeps its order; those in flight are not overtaken.
TEST(MQTTClientTest, AnUrgentPublishGoesAheadWithItsTopicsEarlierPublishes) {
  std::mutex mu;
  std::vector<std::string> got;  // "<topic>:<payload>" in the order the broker read them
  std::atomic<bool> acking{false};
  FakeBroker broker([&](int fd, int) {
    FakeBroker::ReadPacket(fd);
    FakeBroker::Send(fd, kAccepted);
    std::vector<std::string> ids;
    for (std::string p; !(p = FakeBroker::ReadPacket(fd)).empty();) {
      const std::string_view topic = PublishTopic(p);
      if (topic.empty()) continue;  // DISCONNECT
      const size_t idAt = 2 + 2 + topic.size();  // one byte of remaining length here
      {
        std::lock_guard lk(mu);
        got.push_back(fmt::format("{}:{}", topic, p.substr(idAt + 2)));
      }
      ids.push_back(p.substr(idAt, 2));
      if (!acking.load() && ids.size() < 2) continue;  // the window's two, held until the test lets go
      while (!acking.load()) std::this_thread::sleep_for(1ms);
      for (const auto& id : ids) FakeBroker::Send(fd, Bytes({0x40, 0x02}) + id);
      ids.clear();
    }
  });
  testing::LogRecorder log;
  Options o = Local(broker.port(), log, Delivery::kAtLeastOnce);
  o.window = 2;
  Client c(o);
  ASSERT_TRUE(c.Start().ok());
  struct Count final : Completion {
    std::atomic<int> ok{0}, failed{0};
    void Done(PublishResult r) noexcept override { ++(r.status.ok() ? ok : failed); }
  } count;
  auto publish = [&](const char* topic, const char* payload, bool urgent = false) {
    c.PublishAsync(urgent ? WithUrgent(base::Context()) : base::Context(), {{topic}}, payload, &count);
  };
  publish("a", "1");
  publish("a", "2");
  ASSERT_TRUE(testing::WaitUntil([&] { std::lock_guard lk(mu); return got.size() == 2; }, 10s));
  for (auto [topic, payload] : {std::pair{"a", "3"}, {"b", "1"}, {"a", "4"}, {"b", "2"}}) publish(topic, payload);
  publish("b", "fire", true);
  publish("a", "5");
  acking = true;
  ASSERT_TRUE(testing::WaitUntil([&] { return count.ok.load() == 8; }, 10s));
  c.Close();
  EXPECT_EQ(count.failed.load(), 0);
  std::lock_guard lk(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"a:1", "a:2", "b:1", "b:2", "b:fire", "a:3", "a:4", "a:5"}));
}

// A full offline buffer drops its oldest routine message, never an urgent one while a routine one is left.
TEST(MQTTClientTest, AFullOfflineBufferDropsRoutineMessagesBeforeUrgentOnes) {
  FakeBroker broker([&](int fd, int n) {
    if (n > 0) return;  // later connections are closed at once: the client stays offline
    FakeBroker::ReadPacket(fd);
    FakeBroker::Send(fd, kAccepted);
    shutdown(fd, SHUT_RDWR);
  });
  testing::LogRecorder log;
  Options o = Local(broker.port(), log, Delivery::kAtLeastOnce);
  o.config.MaxBuffered = 3;
  Client c(o);
  ASSERT_TRUE(c.Start().ok());
  ASSERT_TRUE(log.WaitForLines("MQTT Lost错误", 1));
  std::mutex mu;
  std::map<std::string, std::string> outcome;
  auto publish = [&](const std::string& name, bool urgent) {
    c.PublishAsync(urgent ? WithUrgent(base::Context()) : base::Context(), {{"t"}}, name,
                   CallOnce([&, name](PublishResult r) {
                     std::lock_guard lk(mu);
                     outcome[name] = r.status.message();
                   }));
  };
  publish("fire", true);
  for (const char* name : {"r1", "r2", "r3", "r4"}) publish(name, false);
  c.Close();
  std::lock_guard lk(mu);
  const std::string full = "MQTT 离线缓存已满: 上限=3. 消息已丢弃";
  EXPECT_EQ(outcome, (std::map<std::string, std::string>{
                         {"fire", "MQTT 客户端已关闭"}, {"r1", full}, {"r2", full}, {"r3", "MQTT 客户端已关闭"},
                         {"r4", "MQTT 客户端已关闭"}}));
}

// Holds the broker's CONNACK back until the test opens it (or the wait gives up): while it is shut, the
// broker takes connections and lets no client in.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testing::kWait, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::vector<uint64_t> Counts(const BufferCounts& b) { return {b.buffered, b.sent, b.dropped}; }

struct OfflineCase {
  Delivery delivery;
  std::vector<std::string> offline;    // m1..m3 as told while the broker lets nobody in
  std::vector<std::string> atPublish;  // m2, m3 as told when the broker reads each one's PUBLISH
  std::vector<std::string> end;        // m1..m3 as told in the end
  std::vector<std::string> packets;    // what the broker read, whole
};

// Three publishes while the broker cannot be reached, with room for two in the offline buffer: the oldest
// is dropped, and the other two go out in order once the connection is back. At most once each publish is
// done at once, only buffered, and the buffer's counts tell that one was dropped. At least once the dropped
// one fails, and a buffered one is done only by its PUBACK, never on being buffered or written.
TEST(MQTTClientTest, PublishesWhileTheBrokerIsUnreachableEndAsEachModePromises) {
  const std::string full = "MQTT 离线缓存已满: 上限=2. 消息已丢弃";
  const std::vector<OfflineCase> cases = {
      {Delivery::kAtMostOnce,
       {"buffered", "buffered", "buffered"},
       {"buffered", "buffered"},
       {"buffered", "buffered", "buffered"},
       {Bytes({0x30, 0x05, 0x00, 0x01, 't', 'm', '2'}), Bytes({0x30, 0x05, 0x00, 0x01, 't', 'm', '3'})}},
      {Delivery::kAtLeastOnce,
       {full, "", ""},
       {"", ""},
       {full, "ok", "ok"},
       {Bytes({0x32, 0x07, 0x00, 0x01, 't', 0x00, 0x01, 'm', '2'}),
        Bytes({0x32, 0x07, 0x00, 0x01, 't', 0x00, 0x02, 'm', '3'})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(DeliveryName(c.delivery));
    Gate gate;
    testing::Outcomes outcomes;
    std::mutex mu;
    std::vector<std::string> packets, atPublish;
    FakeBroker broker([&](int fd, int n) {
      FakeBroker::ReadPacket(fd);  // CONNECT
      if (n == 0) {                // lets the client in, then drops it
        FakeBroker::Send(fd, kAccepted);
        shutdown(fd, SHUT_RDWR);
        return;
      }
      if (!gate.Wait()) return;
      FakeBroker::Send(fd, kAccepted);
      for (std::string p; !(p = FakeBroker::ReadPacket(fd)).empty();) {
        if (PublishTopic(p).empty()) continue;  // DISCONNECT
        {
          std::lock_guard lk(mu);
          packets.push_back(p);
          atPublish.push_back(outcomes.Each().at(static_cast<size_t>(p.back() - '1')));  // payload "m<k>"
        }
        if (c.delivery == Delivery::kAtLeastOnce) FakeBroker::Send(fd, Bytes({0x40, 0x02}) + p.substr(p.size() - 4, 2));
      }
    });
    testing::LogRecorder log;
    Options o = Local(broker.port(), log, c.delivery);
    o.config.MaxBuffered = 2;
    Client client(o);
    ASSERT_TRUE(client.Start().ok());
    ASSERT_TRUE(log.WaitForLines("MQTT Lost错误", 1));
    for (const char* payload : {"m1", "m2", "m3"}) client.PublishAsync(base::Context(), {{"t"}}, payload, outcomes.Next());
    EXPECT_EQ(outcomes.Each(), c.offline);
    EXPECT_EQ(Counts(client.Buffer()), (std::vector<uint64_t>{3, 0, 1}));

    gate.Open();
    ASSERT_TRUE(outcomes.WaitAll(testing::kWait));
    ASSERT_TRUE(testing::WaitUntil([&] { return client.Buffer().sent == 2; }, testing::kWait));
    client.Close();
    EXPECT_EQ(outcomes.Each(), c.end);
    EXPECT_EQ(outcomes.toldTwice(), 0u);
    EXPECT_EQ(Counts(client.Buffer()), (std::vector<uint64_t>{3, 2, 1}));
    std::lock_guard lk(mu);
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(atPublish, c.atPublish);
  }
}

}  // namespace
}  // namespace mq::mqtt
