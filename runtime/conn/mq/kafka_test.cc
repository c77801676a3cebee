#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conn/mq/kafka_mock.h"
#include "runtime/conn/mq/test_support.h"
#include "runtime/conn/mq/transports.h"
#include "runtime/logger/logger.h"
#include "runtime/logger/test_support.h"
#include "test/fakes/slow_build.h"

namespace mq {
namespace {

using testing::KafkaRecord;
using testing::kPublishTimeout;
using testing::LogRecorder;
using testing::MockKafka;

// gtest builds a new fixture for each test, so topics, a hung broker and recorded log lines do not
// carry over from one test to the next.
class KafkaTest : public ::testing::Test {
 protected:
  // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value. The caller then gets an empty Transport and must check `t.mq` before using it.
  Transport Open(const std::string& balancer = "", Delivery delivery = Delivery::kAtMostOnce) {
    KafkaConfig c;
    c.Brokers = {cluster_.bootstraps()};
    c.Balancer = balancer;
    c.ClientID = "gbt-test";
    auto t = NewKafka(c, kPublishTimeout, log_.Sink(), delivery);
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t.has_value() ? *t : Transport{};
  }

  MockKafka cluster_;
  LogRecorder log_;
};

struct RoundTripCase {
  std::vector<std::string> parts;
  std::string topic;
  std::string key;
};

TEST_F(KafkaTest, TopicIsTheFirstPartAndKeyTheRest) {
  // The second case has no parts after the topic, so the topic serves as the key as well.
  const std::vector<RoundTripCase> cases = {
      {{"data", "p1", "t1", "d1"}, "data", "p1/t1/d1"},
      {{"x"}, "x", "x"},
      {{"warn", "p1"}, "warn", "p1"},
  };
  Transport t = Open();
  ASSERT_TRUE(t.mq);
  // The length is explicit because the payload holds a zero byte, at which a plain C string would
  // end: 7 bytes of JSON, the zero, 0xff, a space and 3 bytes of UTF-8 make 13.
  const std::string payload("{\"v\":1}\0\xff 值", 13);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    cluster_.CreateTopic(c.topic, 3);
    ASSERT_TRUE(t.mq->Publish(base::Context(), c.parts, payload).ok());
    std::vector<KafkaRecord> got = cluster_.Read(c.topic, 3, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, c.topic);
    EXPECT_EQ(got[0].key, c.key);
    EXPECT_EQ(got[0].value, payload);
  }
  t.cleanup();
}

struct PlacementCase {
  std::string balancer;
  std::vector<std::string> parts;
  int32_t partition;
};

// Partitions worked out from FNV-1a / CRC-32 values of the keys over 7 partitions (see partitioner_test).
TEST_F(KafkaTest, TheConfiguredPartitionerPlacesEachMessage) {
  // The key is the parts after the topic joined by "/", such as "p1/t1/d1". An empty, lower-case
  // or unknown balancer must place keys as "Hash" does: "a" goes to 6 under both "Hash" and
  // "Unknown", but to 3 under "ReferenceHash" and 4 under "CRC32Balancer".
  const std::vector<PlacementCase> cases = {
      {"Hash", {"t", "a"}, 6},
      {"Hash", {"t", "p1", "t1", "d1"}, 2},
      {"", {"t", "foobar"}, 4},
      {"hash", {"t", "foobar"}, 4},
      {"Unknown", {"t", "a"}, 6},
      {"ReferenceHash", {"t", "a"}, 3},
      {"ReferenceHash", {"t", "foobar"}, 5},
      {"CRC32Balancer", {"t", "a"}, 4},
      {"CRC32Balancer", {"t", "p1", "t1", "d1"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balancer + " " + c.parts.back());
    // Each case needs its own cluster: the topic name is reused and Read starts from the
    // beginning, so it would return an earlier case's record.
    MockKafka cluster;
    cluster.CreateTopic("t", 7);
    KafkaConfig cfg;
    cfg.Brokers = {cluster.bootstraps()};
    cfg.Balancer = c.balancer;
    auto t = NewKafka(cfg, kPublishTimeout, log_.Sink());
    ASSERT_TRUE(t.has_value()) << t.error().message();
    ASSERT_TRUE(t->mq->Publish(base::Context(), c.parts, "v").ok());
    std::vector<KafkaRecord> got = cluster.Read("t", 7, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].partition, c.partition);
    t->cleanup();
  }
}

// "Murmur2Balancer" must select round robin. The key is the same throughout, so a hash would put
// all five messages in one partition.
TEST_F(KafkaTest, RoundRobinWalksThePartitionsInTurn) {
  cluster_.CreateTopic("rr", 3);
  Transport t = Open("Murmur2Balancer");
  ASSERT_TRUE(t.mq);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(t.mq->Publish(base::Context(), {{"rr", "same-key"}}, std::to_string(i)).ok());
  }
  std::vector<KafkaRecord> got = cluster_.Read("rr", 3, 5);
  ASSERT_EQ(got.size(), 5u);
  for (const auto& r : got) {
    SCOPED_TRACE(r.value);
    // Records from different partitions may arrive in any order, so the value carries the
    // publish's index: 0 to 4 must land in partitions 0, 1, 2, 0, 1.
    EXPECT_EQ(r.partition, std::stoi(r.value) % 3);
  }
  t.cleanup();
}

TEST_F(KafkaTest, ConcurrentPublishesEachWaitForTheirOwnDelivery) {
  cluster_.CreateTopic("many", 4);
  Transport t = Open();
  ASSERT_TRUE(t.mq);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        // The key becomes "i/j", the same text as the value, so a record that mixes two publishes
        // shows up below as a mismatch.
        std::vector<std::string> parts = {"many", std::to_string(i), std::to_string(j)};
        // Failures are counted because an ASSERT here would only leave this thread's lambda, not
        // end the test.
        if (!t.mq->Publish(base::Context(), parts, parts[1] + "/" + parts[2]).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<KafkaRecord> got = cluster_.Read("many", 4, kThreads * kEach);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& r : got) EXPECT_EQ(r.key, r.value);
  t.cleanup();
}

// Each asynchronous publish completes exactly once from its own delivery report, in both modes (at least
// once: every replica acknowledges, and the producer is idempotent); a close with publishes still queued
// completes every one of them too.
TEST_F(KafkaTest, EveryAsynchronousPublishCompletesOnce) {
  cluster_.CreateTopic("async", 2);
  for (const Delivery delivery : {Delivery::kAtMostOnce, Delivery::kAtLeastOnce}) {
    SCOPED_TRACE(DeliveryName(delivery));
    Transport t = Open("", delivery);
    ASSERT_TRUE(t.mq);
    testing::Outcomes done;
    constexpr int kPublishes = 500;
    for (int i = 0; i < kPublishes; ++i) t.mq->PublishAsync(base::Context(), {{"async", "k"}}, "v", done.Next());
    ASSERT_TRUE(done.WaitAll(testing::kWait));
    EXPECT_EQ(done.ok(), static_cast<size_t>(kPublishes));
    EXPECT_EQ(done.toldTwice(), 0u);

    // Only the last round may hang the broker: the cluster is shared by both rounds and stays slow
    // for a minute.
    if (delivery == Delivery::kAtLeastOnce) {
      cluster_.Hang();  // what is queued now cannot be delivered before the close
      for (int i = 0; i < 20; ++i) t.mq->PublishAsync(base::Context(), {{"async", "k"}}, "late", done.Next());
      // Close flushes for up to 5 s, then purges what is left and polls for the reports, so the 20
      // late publishes are completed by the time it returns or shortly before.
      t.cleanup();
      ASSERT_TRUE(done.WaitAll(testing::kWait));
      EXPECT_EQ(done.toldTwice(), 0u);
      EXPECT_EQ(done.ok(), static_cast<size_t>(kPublishes));  // the late ones failed
    }
    // In the at-least-once round this is the second clean-up, which returns at once because the
    // client is already gone.
    t.cleanup();
  }
}

TEST_F(KafkaTest, PublishFailuresAreReturned) {
  Transport t = Open();
  ASSERT_TRUE(t.mq);
  base::Status empty = t.mq->Publish(base::Context(), {}, "v");
  EXPECT_EQ(empty.message(), "topic为空");

  t.cleanup();
  EXPECT_EQ(log_.Count("关闭kafka客户端"), 1u);
  // The parts must be valid here: Produce checks the address before the client, so an empty list
  // would still give "topic为空" after the close.
  base::Status closed = t.mq->Publish(base::Context(), {{"data", "p1"}}, "v");
  EXPECT_EQ(closed.message(), "客户端为空");
  t.cleanup();  // a second clean-up changes nothing
  EXPECT_EQ(log_.Count("关闭kafka客户端"), 1u);
}

// A broker that stops answering fails each publish once the publish timeout has passed (the client's
// default would hold it for five minutes), and the publisher moves on.
TEST_F(KafkaTest, APublishToAHangingBrokerFailsWithinTheTimeout) {
  KafkaConfig c;
  c.Brokers = {cluster_.bootstraps()};
  // The 500 ms become the topic's message.timeout.ms. Open() is not used because it fixes the
  // timeout at kPublishTimeout.
  auto t = NewKafka(c, std::chrono::milliseconds(500), log_.Sink());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  cluster_.CreateTopic("t", 1);
  // A delivered message first shows that the connection and topic work, so the later failure comes
  // from the hang.
  ASSERT_TRUE(t->mq->Publish(base::Context(), {{"t", "k"}}, "before").ok());
  cluster_.Hang();
  const auto start = std::chrono::steady_clock::now();
  base::Status st = t->mq->Publish(base::Context(), {{"t", "k"}}, "lost");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.message(), "发送消息错误:Local: Message timed out");
  // The bound leaves ample room above 500 ms on a slow machine, yet stays well below the broker's
  // 60 s delay.
  EXPECT_LT(took, std::chrono::seconds(10));
  t->cleanup();
}

// A broker that goes down with asynchronous publishes under way, in both modes: every publish completes
// exactly once, within the publish timeout. One the broker has not stored cannot have succeeded: it fails
// with the client's error, as does every publish made once the broker is down. What did succeed is
// stored.
TEST_F(KafkaTest, ABrokerGoingDownFailsEachUndeliveredPublishOnceWithinTheTimeout) {
  constexpr auto kTimeout = std::chrono::seconds(3);
  // The client looks for timed-out messages once a second, and the delivery reports come from a poll.
  constexpr auto kMargin = std::chrono::seconds(3) * fakes::kSlowBuild;
  constexpr int kBefore = 300, kAfter = 20;  // published before the broker goes down, and after
  const std::string timedOut = "发送消息错误:Local: Message timed out";
  for (const Delivery delivery : {Delivery::kAtMostOnce, Delivery::kAtLeastOnce}) {
    SCOPED_TRACE(DeliveryName(delivery));
    MockKafka cluster;
    cluster.CreateTopic("down", 1);
    testing::Outcomes done;  // outlives the transport, which completes what is left when it goes
    KafkaConfig c;
    c.Brokers = {cluster.bootstraps()};
    auto t = NewKafka(c, kTimeout, log_.Sink(), delivery);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    ASSERT_TRUE(t->mq->Publish(base::Context(), {{"down", "k"}}, "first").ok());

    for (int i = 0; i < kBefore + kAfter; ++i) {
      if (i == kBefore) cluster.Down();
      t->mq->PublishAsync(base::Context(), {{"down", "k"}}, std::to_string(i), done.Next());
    }
    EXPECT_TRUE(done.WaitAll(kTimeout + kMargin))
        << std::ranges::count(done.Each(), std::string()) << " of " << kBefore + kAfter << " not completed in time";
    ASSERT_TRUE(done.WaitAll(testing::kWait));  // late or not, what each was told is checked below
    EXPECT_EQ(done.toldTwice(), 0u);

    cluster.Up();
    std::set<std::string> stored;
    for (const KafkaRecord& r : cluster.ReadAll("down", 1)) stored.insert(r.value);
    ASSERT_EQ(stored.count("first"), 1u) << "the stored messages could not be read";
    const std::vector<std::string> each = done.Each();
    for (int i = 0; i < kBefore + kAfter; ++i) {
      SCOPED_TRACE(i);
      const bool isStored = stored.count(std::to_string(i)) == 1;
      if (i >= kBefore) {
        EXPECT_FALSE(isStored);
        EXPECT_EQ(each[i], timedOut);
      } else if (!isStored) {
        EXPECT_EQ(each[i], timedOut);
      } else {
        EXPECT_TRUE(each[i] == "ok" || each[i] == timedOut) << each[i];  // its answer may have been lost
      }
    }
    t->cleanup();
  }
}

// Without a sink of its own a transport writes to the default logger.
TEST(KafkaLogTest, LinesGoToTheDefaultLoggerWhenNoSinkIsGiven) {
  auto capture = std::make_shared<logger::testing::CaptureSink>();
  // The default logger is shared by the whole process, so it is put back afterwards. The inner
  // block ends the transport and cluster first, while their lines still go to the capture.
  logger::Logger saved = logger::Default();
  logger::SetDefault(logger::NewLogger(capture, true, 4));
  {
    MockKafka cluster;
    KafkaConfig c;
    c.Brokers = {cluster.bootstraps()};
    auto t = NewKafka(c, kPublishTimeout, nullptr);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    t->cleanup();
  }
  logger::SetDefault(saved);
  std::vector<std::string> lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"INFO\",\"msg\":\"关闭kafka客户端\""), std::string::npos) << lines[0];
}

// Each case stops at a later step of Open: the broker list, the version parsed in NewKafkaConf,
// then the metadata request. The last error names no link or brokers because the protocol is
// plaintext.
TEST(KafkaCreateTest, CreationFailuresAreReturned) {
  int port = testing::FreeLowPort();
  ASSERT_NE(port, 0);
  struct Case {
    std::string name;
    KafkaConfig config;
    std::string error;
  };
  std::vector<Case> cases(3);
  cases[0] = {"no brokers", {}, "kafka地址为空"};
  cases[0].config.Brokers.clear();
  cases[1] = {"bad version", {}, "解析kafka的version错误:invalid version `2.1`"};
  cases[1].config.Version = "2.1";
  cases[2] = {"no broker answers", {}, "创建kafka客户端错误:Local: Broker transport failure"};
  cases[2].config.Brokers = {fmt::format("127.0.0.1:{}", port)};
  cases[2].config.ConnectTimeout = std::chrono::seconds(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewKafka(c.config, kPublishTimeout, [](logger::Severity, std::string_view) {});
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.error);
  }
}

}  // namespace
}  // namespace mq
