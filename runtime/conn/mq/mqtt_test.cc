#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conn/mq/test_subscriber.h"
#include "runtime/conn/mq/test_support.h"
#include "runtime/conn/mq/transports.h"

namespace mq {
namespace {

using testing::kPublishTimeout;
using testing::LogRecorder;
using testing::Outcomes;
using testing::PrivateMosquitto;
using testing::Received;
using testing::Subscriber;

std::string ModeName(const ::testing::TestParamInfo<Delivery>& info) {
  return info.param == Delivery::kAtLeastOnce ? "AtLeastOnce" : "AtMostOnce";
}

// A private broker and a subscriber of "data/#" whose session outlives the broker's restarts.
struct RestartableBroker {
  PrivateMosquitto broker;
  std::unique_ptr<Subscriber> sub;

  bool Start() {
    if (!broker.Start()) return false;
    sub = std::make_unique<Subscriber>(Config(), testing::UniqueName("sub"));
    sub->Subscribe("data/#");
    return true;
  }
  // Settings of a transport publishing to it (through `port` when given, say a relay's).
  MQTTConfig Config(int port = 0) const {
    MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = port != 0 ? port : broker.port();
    return c;
  }
};

TEST(MQTTTest, PublishesEveryPartsListUnderItsTopicWithThePayloadUnchanged) {
  MQTTConfig c = testing::SharedMQTTConfig();
  std::string root = testing::UniqueName("data");
  Subscriber sub(c);
  sub.Subscribe(root + "/#");

  LogRecorder log;
  auto t = NewMQTT(c, kPublishTimeout, log.Sink());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_TRUE(log.WaitForLines("MQTT 已连接", 1));

  const std::string binary("\x00\x01{\"值\":1}\xff", 13);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{root, "p1", "t1", "d1"}, root + "/p1/t1/d1"},
      {{root}, root},
      {{root, "", "d1"}, root + "//d1"},
  };
  for (const auto& [parts, topic] : cases) {
    ASSERT_TRUE(t->mq->Publish(base::Context(), parts, binary).ok()) << topic;
  }
  std::vector<Received> got = sub.WaitFor(cases.size());
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].second);
    EXPECT_EQ(got[i].topic, cases[i].second);
    EXPECT_EQ(got[i].payload, binary);
    EXPECT_EQ(got[i].qos, 0);
    EXPECT_FALSE(got[i].retained);
  }
  t->cleanup();
  base::Status after = t->mq->Publish(base::Context(), {{root}}, "late");
  EXPECT_EQ(after.message(), "MQTT 客户端已关闭");
}

TEST(MQTTTest, WrongCredentialsFailAtStartWithoutShowingThePassword) {
  MQTTConfig c = testing::SharedMQTTConfig();
  c.Password = "not-the-password";
  LogRecorder log;
  auto t = NewMQTT(c, kPublishTimeout, log.Sink());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "MQTT error [5]: CONNACK return code");
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(c.Password), std::string::npos) << line;
}

// The broker is stopped and started again while the transport publishes: what was published before,
// during and after the outage all arrives.
TEST(MQTTRestartTest, EveryMessageArrivesAcrossABrokerRestart) {
  RestartableBroker b;
  ASSERT_TRUE(b.Start());
  MQTTConfig c = b.Config();
  LogRecorder log;
  auto t = NewMQTT(c, kPublishTimeout, log.Sink());
  ASSERT_TRUE(t.has_value()) << t.error().message();

  std::set<std::string> sent;
  auto publish = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      std::string payload = std::to_string(i);
      ASSERT_TRUE(t->mq->Publish(base::Context(), {{"data", "p1", "t1", "d1"}}, payload).ok()) << i;
      sent.insert(payload);
    }
  };
  publish(0, 20);
  ASSERT_EQ(b.sub->WaitFor(20).size(), 20u);

  b.broker.Stop();
  ASSERT_TRUE(log.WaitForLines("MQTT Lost错误", 1));
  publish(20, 60);  // while the broker is down
  ASSERT_TRUE(b.broker.Start());
  ASSERT_TRUE(log.WaitForLines("MQTT 已连接", 2));
  publish(60, 80);

  std::vector<Received> got = b.sub->WaitFor(sent.size());
  std::set<std::string> arrived;
  for (const auto& r : got) arrived.insert(r.payload);
  EXPECT_EQ(arrived, sent);
  t->cleanup();
}

// A broker that hangs with the connection open: publishes whose bytes no longer fit the socket end with
// the timeout error within the publish timeout instead of waiting for the keep-alive to notice.
TEST(MQTTDeadlineTest, PublishesToAHangingBrokerEndWithinTheTimeout) {
  RestartableBroker b;
  ASSERT_TRUE(b.Start());
  testing::StallingProxy proxy("127.0.0.1", b.broker.port());
  MQTTConfig c = b.Config(proxy.port());
  LogRecorder log;
  auto t = NewMQTT(c, std::chrono::milliseconds(500), log.Sink());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(t->mq->Publish(base::Context(), {{"data"}}, "before").ok());
  proxy.Stall();
  const std::string big(1 << 20, 'x');
  size_t timedOut = 0;
  for (int i = 0; i < 40 && timedOut < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    base::Status st = t->mq->Publish(base::Context(), {{"data"}}, big);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << i;
    if (!st.ok()) {
      EXPECT_EQ(st.message(), "MQTT 发送超时: 超过 500 毫秒未完成");
      ++timedOut;
    }
  }
  EXPECT_EQ(timedOut, 3u);
  t->cleanup();
}

// The broker is stopped twice while a buffer of thousands of messages drains. At quality of service 0
// what the client has already handed to a broker that then dies (in its socket or its queue for the
// subscriber) is gone without a trace; nothing else may be. So: nothing arrives twice, the drain goes on
// to the last message after each restart, and what is missing is at most one run of consecutive
// messages per interruption, plus the failures reported (logged with their count).
TEST(MQTTRestartTest, ADrainInterruptedTwiceLosesOnlyWhatTheDyingBrokerHeld) {
  RestartableBroker b;
  ASSERT_TRUE(b.Start());
  MQTTConfig c = b.Config();
  c.MaxBuffered = 20000;
  LogRecorder log;
  auto t = NewMQTT(c, std::chrono::seconds(5), log.Sink());
  ASSERT_TRUE(t.has_value()) << t.error().message();

  b.broker.Stop();
  ASSERT_TRUE(log.WaitForLines("MQTT Lost错误", 1));
  constexpr int kMessages = 10000;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(t->mq->Publish(base::Context(), {{"data"}}, std::to_string(i)).ok()) << i;
  }
  for (int restart = 1; restart <= 2; ++restart) {
    const size_t before = b.sub->WaitFor(0).size();
    ASSERT_TRUE(b.broker.Start());
    ASSERT_TRUE(log.WaitForLines("MQTT 已连接", static_cast<size_t>(restart) + 1));
    b.sub->WaitFor(before + 300);  // the drain is under way: stop the broker in the middle of it
    b.broker.Stop();
    ASSERT_TRUE(log.WaitForLines("MQTT Lost错误", static_cast<size_t>(restart) + 1));
  }
  ASSERT_TRUE(b.broker.Start());
  auto failures = [&] {
    size_t n = 0;
    for (const auto& line : log.Lines()) {
      if (auto at = line.find("累计失败="); at != std::string::npos) n = std::stoul(line.substr(at + 13));
    }
    return n;
  };
  std::multiset<std::string> arrived;
  const std::string last = std::to_string(kMessages - 1);
  ASSERT_TRUE(testing::WaitUntil([&] {
    arrived.clear();
    for (const auto& r : b.sub->WaitFor(0)) arrived.insert(r.payload);
    return arrived.count(last) > 0;
  })) << arrived.size() << " arrived, " << failures() << " reported\n" << b.broker.Log();
  for (const auto& p : arrived) EXPECT_EQ(arrived.count(p), 1u) << p;
  size_t runs = 0;
  std::string missing;
  for (int i = 0; i < kMessages; ++i) {
    const bool gone = arrived.count(std::to_string(i)) == 0;
    if (gone && (i == 0 || arrived.count(std::to_string(i - 1)) > 0)) {
      ++runs;
      missing += " " + std::to_string(i);
    }
  }
  EXPECT_LE(runs, 2 + failures()) << "missing runs start at" << missing;
  t->cleanup();
}

// With a buffer of 3, five publishes during an outage keep the newest three and warn about the drop.
TEST(MQTTRestartTest, AFullOfflineBufferDropsTheOldestWithAWarning) {
  RestartableBroker b;
  ASSERT_TRUE(b.Start());
  MQTTConfig c = b.Config();
  c.MaxBuffered = 3;
  LogRecorder log;
  auto t = NewMQTT(c, kPublishTimeout, log.Sink());
  ASSERT_TRUE(t.has_value()) << t.error().message();

  b.broker.Stop();
  ASSERT_TRUE(log.WaitForLines("MQTT Lost错误", 1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t->mq->Publish(base::Context(), {{"data"}}, std::to_string(i)).ok());
  EXPECT_EQ(log.Count("MQTT 离线缓存已满: 上限=3. 丢弃最早的消息"), 1u);
  ASSERT_TRUE(b.broker.Start());
  ASSERT_TRUE(log.WaitForLines("MQTT 已连接", 2));
  // The count of dropped messages is written just after the connected line, on the client's thread.
  ASSERT_TRUE(log.WaitForLines("MQTT 离线缓存已满: 丢弃=2. 最早的消息已丢弃", 1));
  EXPECT_EQ(log.Count("MQTT 离线缓存已满: 丢弃=2. 最早的消息已丢弃"), 1u);
  // Published after the buffer went out on the same connection, so it arrives after all of it.
  ASSERT_TRUE(t->mq->Publish(base::Context(), {{"data"}}, "after").ok());

  std::vector<std::string> payloads;
  ASSERT_TRUE(testing::WaitUntil([&] {
    payloads.clear();
    for (const auto& r : b.sub->WaitFor(0)) payloads.push_back(r.payload);
    return !payloads.empty() && payloads.back() == "after";
  }));
  std::string lines;
  for (const auto& l : log.Lines()) lines += l + "\n";
  EXPECT_EQ(payloads, (std::vector<std::string>{"2", "3", "4", "after"})) << lines << b.broker.Log();
  t->cleanup();
}


// Many threads publish at once in each mode: every publish is told exactly once, each message arrives,
// at the quality of service of the mode, and the completions come from the connection's batches.
class MQTTModeTest : public ::testing::TestWithParam<Delivery> {};

// A private broker: the shared one drops messages for a subscriber that falls behind (its queue limit),
// which would hide what this test looks for.
TEST_P(MQTTModeTest, EveryPublishOfManyThreadsCompletesExactlyOnceAndArrives) {
  RestartableBroker b;
  ASSERT_TRUE(b.Start());
  const std::string root = "data";
  Subscriber& sub = *b.sub;
  LogRecorder log;
  auto t = NewMQTT(b.Config(), kPublishTimeout, log.Sink(), GetParam());
  ASSERT_TRUE(t.has_value()) << t.error().message();

  constexpr int kThreads = 8, kEach = 500;
  Outcomes outcomes;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        t->mq->PublishAsync(base::Context(), {{root, std::to_string(i)}}, std::to_string(k), outcomes.Next());
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(outcomes.WaitAll());
  EXPECT_EQ(outcomes.toldTwice(), 0u);
  EXPECT_EQ(outcomes.ok(), size_t{kThreads * kEach}) << ::testing::PrintToString(outcomes.errors());
  EXPECT_EQ(outcomes.buffered(), 0u);

  std::vector<Received> got = sub.WaitFor(kThreads * kEach);
  std::map<std::string, std::vector<int>> byTopic;
  for (const auto& r : got) {
    EXPECT_EQ(r.qos, GetParam() == Delivery::kAtLeastOnce ? 1 : 0);
    byTopic[r.topic].push_back(std::stoi(r.payload));
  }
  ASSERT_EQ(got.size(), size_t{kThreads * kEach});
  // One thread's messages arrive in the order it published them.
  for (const auto& [topic, seq] : byTopic) {
    SCOPED_TRACE(topic);
    ASSERT_EQ(seq.size(), size_t{kEach});
    for (int k = 0; k < kEach; ++k) EXPECT_EQ(seq[k], k);
  }
  t->cleanup();
  EXPECT_EQ(log.Count("MQTT Lost错误"), 0u);
}

// A topic or a message the protocol cannot carry, or a topic that the broker would close the connection
// for, fails alone: the connection stays, and the next publish arrives.
TEST_P(MQTTModeTest, AnUnsendableTopicOrPayloadFailsThatPublishAlone) {
  MQTTConfig c = testing::SharedMQTTConfig();
  std::string root = testing::UniqueName("data");
  Subscriber sub(c);
  sub.Subscribe(root + "/#");
  LogRecorder log;
  auto t = NewMQTT(c, kPublishTimeout, log.Sink(), GetParam());
  ASSERT_TRUE(t.has_value()) << t.error().message();

  // One byte more than a packet's remaining length (at most 268,435,455 bytes) holds beside the topic's
  // two length bytes and the topic, at either quality of service.
  const std::string huge(268'435'455 - 2 - root.size() + 1, 'x');
  struct Case {
    std::vector<std::string> parts;
    std::string_view payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{root, std::string(65'536, 'x')}, "x", fmt::format("MQTT 主题过长: {} 字节, 上限 65535", root.size() + 65'537)},
      {{root, "+"}, "x", "MQTT 主题无效: 发布的主题不能含有通配符 '+'"},
      {{root, "#"}, "x", "MQTT 主题无效: 发布的主题不能含有通配符 '#'"},
      {{""}, "x", "MQTT 主题无效: 主题为空"},
      {{root},
       huge,
       fmt::format("MQTT 报文过大: 主题 {} 字节 + 消息 {} 字节, 剩余长度上限 268435455", root.size(), huge.size())},
  };
  for (const auto& [parts, payload, want] : cases) {
    EXPECT_EQ(t->mq->Publish(base::Context(), parts, payload).message(), want);
  }
  ASSERT_TRUE(t->mq->Publish(base::Context(), {{root, "after"}}, "ok").ok());
  std::vector<Received> got = sub.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, root + "/after");
  EXPECT_EQ(log.Count("MQTT Lost错误"), 0u);
  EXPECT_EQ(log.Count("MQTT 已连接"), 1u);
  t->cleanup();
}

// Close while publishes are queued and in flight: each is told exactly once (delivered, or "closed"),
// Close returns, and later publishes fail at once.
TEST_P(MQTTModeTest, CloseWithPublishesInFlightTellsEachExactlyOnce) {
  MQTTConfig c = testing::SharedMQTTConfig();
  std::string root = testing::UniqueName("data");
  LogRecorder log;
  auto t = NewMQTT(c, kPublishTimeout, log.Sink(), GetParam());
  ASSERT_TRUE(t.has_value()) << t.error().message();

  Outcomes outcomes;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      const std::string payload(512, 'p');
      while (!stop.load()) t->mq->PublishAsync(base::Context(), {{root}}, payload, outcomes.Next());
    });
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return outcomes.size() > 20'000; }));
  t->cleanup();
  stop = true;
  for (auto& th : threads) th.join();
  ASSERT_TRUE(outcomes.WaitAll());
  EXPECT_EQ(outcomes.toldTwice(), 0u);
  EXPECT_GT(outcomes.ok(), 0u);
  for (const auto& e : outcomes.errors()) ASSERT_EQ(e, "MQTT 客户端已关闭");
  EXPECT_EQ(t->mq->Publish(base::Context(), {{root}}, "late").message(), "MQTT 客户端已关闭");
}

// A broker that stops reading with the connection open: publishes wait (their bytes cannot leave) and each
// fails by its deadline, with the timeout error, or at once when the queue holds its limit in bytes; the
// connection's thread keeps serving, and Close is prompt.
TEST_P(MQTTModeTest, ABrokerThatStopsReadingFailsEachPublishByItsDeadline) {
  RestartableBroker b;
  ASSERT_TRUE(b.Start());
  testing::StallingProxy proxy("127.0.0.1", b.broker.port());
  LogRecorder log;
  // Long enough that the queue fills to its limit before the first publishes time out, however slowly a
  // loaded machine encodes them.
  constexpr auto kTimeout = std::chrono::seconds(3);
  auto t = NewMQTT(b.Config(proxy.port()), kTimeout, log.Sink(), GetParam());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(t->mq->Publish(base::Context(), {{"data"}}, "before").ok());
  proxy.Stall();

  Outcomes outcomes;
  const std::string payload(64 << 10, 'x');
  for (int i = 0; i < 3000; ++i) t->mq->PublishAsync(base::Context(), {{"data"}}, payload, outcomes.Next());
  ASSERT_TRUE(outcomes.WaitAll());
  EXPECT_EQ(outcomes.toldTwice(), 0u);
  size_t timedOut = 0, full = 0;
  for (const auto& e : outcomes.errors()) {
    if (e == "MQTT 发送超时: 超过 3000 毫秒未完成") {
      ++timedOut;
    } else if (e.starts_with("MQTT 发送队列已满: ")) {
      ++full;
    } else {
      ADD_FAILURE() << e;
    }
  }
  EXPECT_GT(timedOut, 0u);
  EXPECT_GT(full, 0u);  // 3000 × 64 KiB is past the queue's limit
  // Still serving: a later publish is taken and ends by its own deadline too.
  EXPECT_EQ(t->mq->Publish(base::Context(), {{"data"}}, "later").message(), "MQTT 发送超时: 超过 3000 毫秒未完成");
  t->cleanup();
}

INSTANTIATE_TEST_SUITE_P(Modes, MQTTModeTest, ::testing::Values(Delivery::kAtMostOnce, Delivery::kAtLeastOnce),
                         ModeName);

// At least once, the broker dies and comes back while publishes stream: every publish succeeds and
// every message arrives (some twice: those in flight when the broker died are sent again).
TEST(MQTTRestartTest, AtLeastOnceEveryPublishArrivesAcrossABrokerDyingWithPublishesInFlight) {
  RestartableBroker b;
  ASSERT_TRUE(b.Start());
  LogRecorder log;
  MQTTConfig c = b.Config();
  c.MaxBuffered = 1'000'000;  // the whole outage fits
  auto t = NewMQTT(c, kPublishTimeout, log.Sink(), Delivery::kAtLeastOnce);
  ASSERT_TRUE(t.has_value()) << t.error().message();

  Outcomes outcomes;
  std::atomic<int> published{0};
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int i = 0; !stop.load(); ++i) {
      t->mq->PublishAsync(base::Context(), {{"data", "p1"}}, std::to_string(i), outcomes.Next());
      published = i + 1;
      if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return published.load() > 2000; }));
  b.broker.Stop();
  ASSERT_TRUE(log.WaitForLines("MQTT Lost错误", 1));
  const int atLoss = published.load();
  ASSERT_TRUE(testing::WaitUntil([&] { return published.load() > atLoss + 500; }));
  ASSERT_TRUE(b.broker.Start());
  ASSERT_TRUE(log.WaitForLines("MQTT 已连接", 2));
  const int atReturn = published.load();
  ASSERT_TRUE(testing::WaitUntil([&] { return published.load() > atReturn + 500; }));
  stop = true;
  publisher.join();

  ASSERT_TRUE(outcomes.WaitAll());
  EXPECT_EQ(outcomes.toldTwice(), 0u);
  EXPECT_EQ(outcomes.ok(), outcomes.size()) << ::testing::PrintToString(outcomes.errors());
  std::set<std::string> arrived;
  const int total = published.load();
  ASSERT_TRUE(testing::WaitUntil([&] {
    arrived.clear();
    for (const auto& r : b.sub->WaitFor(0)) arrived.insert(r.payload);
    return arrived.size() >= static_cast<size_t>(total);
  })) << arrived.size() << " of " << total << " arrived\n" << b.broker.Log();
  for (int i = 0; i < total; ++i) ASSERT_EQ(arrived.count(std::to_string(i)), 1u) << i;
  const BufferCounts counts = t->mq->Buffer();
  EXPECT_GT(counts.buffered, 0u);
  EXPECT_EQ(counts.sent, counts.buffered);
  EXPECT_EQ(counts.dropped, 0u);
  t->cleanup();
}

}  // namespace
}  // namespace mq
