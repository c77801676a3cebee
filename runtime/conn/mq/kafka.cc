// Kafka transport over librdkafka: one producer handle shared by all publishers, one topic object per
// topic name (the configured partitioner only takes effect through a topic object with its own topic
// configuration), and a delivery-report thread that completes each publish from its own report. The
// client reports every message within its message timeout (the publish timeout), so every publish
// completes exactly once: delivered, failed, timed out, or purged unsent at close.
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

#include "runtime/conn/mq/kafka_conf.h"
#include "runtime/conn/mq/log.h"
#include "runtime/conn/mq/partitioner.h"
#include "runtime/conn/mq/topic.h"
#include "runtime/conn/mq/transports.h"

namespace mq {

namespace {

constexpr int kPollMillis = 100;
constexpr int kCloseFlushMillis = 5000;
// Polls after a purge at close, each up to kPollMillis: enough for the client to report every message.
constexpr int kClosePurgePolls = 50;

base::Status KafkaError(std::string_view format_prefix, RdKafka::ErrorCode err) {
  base::Status cause = base::Errorf("{}", RdKafka::err2str(err));
  return base::Wrapf(cause, "{}{}", format_prefix, cause.message());
}

// Completes each message's publish: its opaque is the publish's Completion.
class DeliveryReports : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    auto* done = static_cast<Completion*>(message.msg_opaque());
    if (done == nullptr) return;
    if (message.err() != RdKafka::ERR_NO_ERROR) {
      done->Done({KafkaError("发送消息错误:", message.err())});
    } else {
      done->Done({base::Status::Ok()});
    }
  }
};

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

class KafkaMQ : public MQ {
 public:
  KafkaMQ(KafkaConfig config, std::chrono::milliseconds timeout, LogSink log, Delivery delivery)
      : config_(std::move(config)),
        timeout_(std::max(timeout, std::chrono::milliseconds(1))),
        log_(std::move(log)),
        delivery_(delivery) {}
  ~KafkaMQ() override { Close(); }

  // Builds the client settings and creates the client, which must reach a broker within the connect
  // timeout.
  base::Status Open() {
    if (config_.Brokers.empty()) return base::Errorf("kafka地址为空");
    auto protocol = KafkaSecurityProtocol(config_);
    if (!protocol) return protocol.error();
    auto made = NewKafkaConf(config_, delivery_);
    if (!made) return made.error();
    std::unique_ptr<RdKafka::Conf> conf = std::move(made).value();
    std::string err;
    if (conf->set("dr_cb", &reports_, err) != RdKafka::Conf::CONF_OK) {
      base::Status cause = base::Errorf("{}", err.empty() ? "invalid dr_cb" : err);
      return base::Wrapf(cause, "创建kafka客户端错误:{}", cause.message());
    }

    std::lock_guard lk(lock_);
    client_.reset(RdKafka::Producer::create(conf.get(), err));
    if (!client_) {
      // With TLS or SASL the reason is most often a certificate or key file: name the link and where.
      base::Status cause = *protocol != "plaintext"
                               ? base::Errorf("链路=mq.kafka,地址={}. {}", fmt::join(config_.Brokers, ","), err)
                               : base::Errorf("{}", err);
      return base::Wrapf(cause, "创建kafka客户端错误:{}", cause.message());
    }
    RdKafka::Metadata* md = nullptr;
    RdKafka::ErrorCode rc =
        client_->metadata(false, nullptr, &md, static_cast<int>(config_.ConnectTimeout.count()));
    delete md;
    if (rc != RdKafka::ERR_NO_ERROR) {
      client_.reset();
      if (*protocol == "plaintext") return KafkaError("创建kafka客户端错误:", rc);
      // A refused TLS handshake or login ends here; the client library's own lines give its reason.
      base::Status cause =
          base::Errorf("链路=mq.kafka,地址={}. {}", fmt::join(config_.Brokers, ","), RdKafka::err2str(rc));
      return base::Wrapf(cause, "创建kafka客户端错误:{}", cause.message());
    }
    return base::Status::Ok();
  }

  void PublishAsync(const base::Context&, std::span<const std::string> parts, std::string_view payload,
                    Completion* done) override {
    // Queued: the message's report completes it. Not queued: completed here.
    if (base::Status st = Produce(parts, payload, done); !st.ok()) done->Done({std::move(st)});
  }

  // Waits for publishes in progress, delivers what is queued, completes what could not be delivered in
  // time as purged, and releases the client. Idempotent.
  void Close() {
    std::unique_lock lk(lock_);
    if (!client_) return;
    Emit(log_, logger::Severity::kInfo, "关闭kafka客户端");
    stop_ = true;
    if (poller_.joinable()) poller_.join();
    RdKafka::ErrorCode rc = client_->flush(kCloseFlushMillis);
    if (rc != RdKafka::ERR_NO_ERROR) {
      Emit(log_, logger::Severity::kError, fmt::format("关闭kafka客户端错误:{}", RdKafka::err2str(rc)));
      // What is left gets its report (purged) from the polls below, so every publish completes.
      client_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
      for (int i = 0; i < kClosePurgePolls && client_->outq_len() > 0; ++i) client_->poll(kPollMillis);
    }
    topics_.clear();
    client_.reset();
  }

 private:
  // Hands one message to the client. Ok means the message is queued and `done` will be told its outcome
  // by its report; an error means the message was not queued, and `done` is the caller's to complete.
  base::Status Produce(std::span<const std::string> parts, std::string_view payload, Completion* done) {
    auto dest = KafkaAddress(parts);
    if (!dest) return dest.error();
    // Shared: publishers run side by side; Close waits for them.
    std::shared_lock client_lock(lock_);
    if (!client_) return base::Errorf("客户端为空");
    auto topic = ProducerTopic(dest->Topic);
    if (!topic) return topic.error();
    // The configured Partition is deliberately not given to produce(): the partitioner decides. The
    // client fails the message once its timeout (message.timeout.ms, the publish timeout) has passed.
    RdKafka::ErrorCode rc = client_->produce(*topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                                             const_cast<char*>(payload.data()), payload.size(), &dest->Key, done);
    if (rc != RdKafka::ERR_NO_ERROR) return KafkaError("发送消息错误:", rc);
    return base::Status::Ok();
  }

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
  const Delivery delivery_;
  DeliveryReports reports_;
  std::shared_mutex lock_;                   // guards client_ being present; exclusive only to close
  std::unique_ptr<RdKafka::Producer> client_;
  std::mutex producer_lock_;                 // guards poller_ start and topics_
  std::map<std::string, TopicHandle> topics_;
  std::thread poller_;
  std::atomic<bool> stop_{false};
};

}  // namespace

base::Result<Transport> NewKafka(const KafkaConfig& config, std::chrono::milliseconds timeout, LogSink log,
                                 Delivery delivery) {
  auto k = std::make_shared<KafkaMQ>(config, timeout, std::move(log), delivery);
  base::Status st = k->Open();
  if (!st.ok()) return st;
  return Transport{k, [k] { k->Close(); }};
}

}  // namespace mq
