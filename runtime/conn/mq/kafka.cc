// Kafka transport over librdkafka: one producer handle shared by all publishers, one topic object per
// topic name (the configured partitioner only takes effect through a topic object with its own topic
// configuration), and a delivery-report thread so each publish can wait for its own acknowledgement.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <librdkafka/rdkafkacpp.h>

#include "runtime/conn/mq/kafka_version.h"
#include "runtime/conn/mq/log.h"
#include "runtime/conn/mq/partitioner.h"
#include "runtime/conn/mq/topic.h"
#include "runtime/conn/mq/transports.h"

namespace mq {

namespace {

constexpr int kPollMillis = 100;
constexpr int kCloseFlushMillis = 5000;

// The outcome of one message, filled by the delivery-report callback. Shared by the publisher and the
// message (whose opaque holds a reference until its report), so a publisher that stops waiting leaves
// nothing dangling.
struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
};

class DeliveryReports : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    std::unique_ptr<std::shared_ptr<Delivery>> ref(static_cast<std::shared_ptr<Delivery>*>(message.msg_opaque()));
    if (ref == nullptr) return;
    Delivery& d = **ref;
    std::lock_guard lk(d.mu);
    d.err = message.err();
    d.done = true;
    d.cv.notify_all();
  }
};

// Beyond the message timeout, how long a publisher still waits for the client's report before it gives
// up on its own (the client reports every message within its timeout; this only guards that promise).
constexpr auto kReportGrace = std::chrono::seconds(5);

class Partitioner : public RdKafka::PartitionerCb {
 public:
  explicit Partitioner(Balancer balancer) : balancer_(balancer) {}

  int32_t partitioner_cb(const RdKafka::Topic*, const std::string* key, int32_t partition_cnt,
                         void*) override {
    std::string_view k = key != nullptr ? std::string_view(*key) : std::string_view();
    switch (balancer_) {
      case Balancer::kHash: return HashPartition(k, partition_cnt);
      case Balancer::kReferenceHash: return ReferenceHashPartition(k, partition_cnt);
      case Balancer::kCRC32: return CRC32Partition(k, partition_cnt);
      case Balancer::kRoundRobin: return round_robin_.Next(partition_cnt);
    }
    return HashPartition(k, partition_cnt);
  }

 private:
  Balancer balancer_;
  RoundRobin round_robin_;
};

// A topic object with the partitioner it was configured with (which must outlive it).
struct TopicHandle {
  std::unique_ptr<Partitioner> partitioner;
  std::unique_ptr<RdKafka::Topic> topic;
};

base::Status KafkaError(std::string_view format_prefix, RdKafka::ErrorCode err) {
  base::Status cause = base::Errorf("{}", RdKafka::err2str(err));
  return base::Wrapf(cause, "{}{}", format_prefix, cause.message());
}

class KafkaMQ : public MQ {
 public:
  KafkaMQ(KafkaConfig config, std::chrono::milliseconds timeout, LogSink log)
      : config_(std::move(config)), timeout_(std::max(timeout, std::chrono::milliseconds(1))), log_(std::move(log)) {}
  ~KafkaMQ() override { Close(); }

  // Builds the client settings and creates the client, which must reach a broker within the connect
  // timeout.
  base::Status Open() {
    if (config_.Brokers.empty()) return base::Errorf("kafka地址为空");
    auto version = ParseKafkaVersion(config_.Version);
    if (!version) return version.error();

    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string brokers;
    for (const auto& b : config_.Brokers) {
      if (!brokers.empty()) brokers += ',';
      brokers += b;
    }
    std::string err;
    auto set = [&](const std::string& key, const std::string& value) {
      if (!err.empty()) return;
      if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK && err.empty()) err = "invalid " + key;
    };
    set("bootstrap.servers", brokers);
    set("broker.version.fallback", *version);
    set("linger.ms", "0");  // each publish waits for its own report; batching would only delay it
    if (!config_.ClientID.empty()) set("client.id", config_.ClientID);
    if (config_.MaxOpenRequests != 0) {
      set("max.in.flight.requests.per.connection", std::to_string(config_.MaxOpenRequests));
    }
    if (err.empty() && conf->set("dr_cb", &reports_, err) != RdKafka::Conf::CONF_OK && err.empty()) {
      err = "invalid dr_cb";
    }
    if (!err.empty()) {
      base::Status cause = base::Errorf("{}", err);
      return base::Wrapf(cause, "创建kafka客户端错误:{}", cause.message());
    }

    std::lock_guard lk(lock_);
    client_.reset(RdKafka::Producer::create(conf.get(), err));
    if (!client_) {
      base::Status cause = base::Errorf("{}", err);
      return base::Wrapf(cause, "创建kafka客户端错误:{}", cause.message());
    }
    RdKafka::Metadata* md = nullptr;
    RdKafka::ErrorCode rc =
        client_->metadata(false, nullptr, &md, static_cast<int>(config_.ConnectTimeout.count()));
    delete md;
    if (rc != RdKafka::ERR_NO_ERROR) {
      client_.reset();
      return KafkaError("创建kafka客户端错误:", rc);
    }
    return base::Status::Ok();
  }

  base::Status Publish(const base::Context&, std::span<const std::string> parts, std::string_view payload) override {
    auto dest = KafkaAddress(parts);
    if (!dest) return dest.error();
    // Shared: publishers run side by side; Close waits for them.
    std::shared_lock client_lock(lock_);
    if (!client_) return base::Errorf("客户端为空");
    auto topic = ProducerTopic(dest->Topic);
    if (!topic) return topic.error();

    // The configured Partition is deliberately not given to produce(): the partitioner decides. The
    // client fails the message once its timeout (message.timeout.ms, the publish timeout) has passed.
    auto d = std::make_shared<Delivery>();
    auto* ref = new std::shared_ptr<Delivery>(d);
    RdKafka::ErrorCode rc = client_->produce(*topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                                             const_cast<char*>(payload.data()), payload.size(), &dest->Key, ref);
    if (rc != RdKafka::ERR_NO_ERROR) {
      delete ref;
      return KafkaError("发送消息错误:", rc);
    }
    std::unique_lock dlk(d->mu);
    if (!d->cv.wait_for(dlk, timeout_ + kReportGrace, [&] { return d->done; })) {
      return KafkaError("发送消息错误:", RdKafka::ERR__TIMED_OUT);
    }
    if (d->err != RdKafka::ERR_NO_ERROR) return KafkaError("发送消息错误:", d->err);
    return base::Status::Ok();
  }

  // Waits for publishes in progress, delivers what is queued and releases the client. Idempotent.
  void Close() {
    std::unique_lock lk(lock_);
    if (!client_) return;
    Emit(log_, logger::Severity::kInfo, "关闭kafka客户端");
    stop_ = true;
    if (poller_.joinable()) poller_.join();
    RdKafka::ErrorCode rc = client_->flush(kCloseFlushMillis);
    if (rc != RdKafka::ERR_NO_ERROR) {
      Emit(log_, logger::Severity::kError, fmt::format("关闭kafka客户端错误:{}", RdKafka::err2str(rc)));
    }
    topics_.clear();
    client_.reset();
  }

 private:
  // The topic object for `name`, creating the producer side (delivery-report thread) on first use and
  // the topic object on first use of the name. Caller holds lock_ shared.
  base::Result<RdKafka::Topic*> ProducerTopic(const std::string& name) {
    std::lock_guard lk(producer_lock_);
    if (!poller_.joinable()) {
      poller_ = std::thread([this] {
        while (!stop_.load()) client_->poll(kPollMillis);
      });
    }
    auto it = topics_.find(name);
    if (it != topics_.end()) return it->second.topic.get();

    TopicHandle h;
    h.partitioner = std::make_unique<Partitioner>(ParseBalancer(config_.Balancer));
    std::unique_ptr<RdKafka::Conf> tconf(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
    std::string err;
    if (tconf->set("partitioner_cb", h.partitioner.get(), err) == RdKafka::Conf::CONF_OK &&
        tconf->set("message.timeout.ms", std::to_string(timeout_.count()), err) == RdKafka::Conf::CONF_OK) {
      h.topic.reset(RdKafka::Topic::create(client_.get(), name, tconf.get(), err));
    }
    if (!h.topic) {
      base::Status cause = base::Errorf("{}", err);
      return base::Wrapf(cause, "创建生产者错误:{}", cause.message());
    }
    RdKafka::Topic* t = h.topic.get();
    topics_.emplace(name, std::move(h));
    return t;
  }

  const KafkaConfig config_;
  const std::chrono::milliseconds timeout_;  // every publish ends within it (plus the report's grace)
  const LogSink log_;
  DeliveryReports reports_;
  std::shared_mutex lock_;                   // guards client_ being present; exclusive only to close
  std::unique_ptr<RdKafka::Producer> client_;
  std::mutex producer_lock_;                 // guards poller_ start and topics_
  std::map<std::string, TopicHandle> topics_;
  std::thread poller_;
  std::atomic<bool> stop_{false};
};

}  // namespace

base::Result<Transport> NewKafka(const KafkaConfig& config, std::chrono::milliseconds timeout, LogSink log) {
  auto k = std::make_shared<KafkaMQ>(config, timeout, std::move(log));
  base::Status st = k->Open();
  if (!st.ok()) return st;
  return Transport{k, [k] { k->Close(); }};
}

}  // namespace mq
