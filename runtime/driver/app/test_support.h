// Test doubles of the runtime object's tests: a transport that records what is published, and a
// fixture that sets the configuration, a fixed clock and a log capture.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/timefmt.h"
#include "runtime/conn/mq/transport.h"
#include "runtime/driver/app/app.h"
#include "runtime/driver/config.h"
#include "runtime/logger/logger.h"
#include "runtime/logger/test_support.h"

namespace driver::testing {

struct Published {
  std::vector<std::string> parts;
  std::string payload;
  bool urgent = false;  // published with mq::WithUrgent
};

// Records every publish and completes it at once with the status set by Fail (ok by default).
class RecordingMQ final : public mq::MQ {
 public:
  void PublishAsync(const base::Context& ctx, std::span<const std::string> parts, std::string_view payload,
                    mq::Completion* done) override {
    mq::PublishResult r;
    {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back({{parts.begin(), parts.end()}, std::string(payload), mq::Urgent(ctx)});
      r = {fail_, buffered_};
    }
    done->Done(std::move(r));
  }
  // Later publishes are only kept in the offline buffer.
  void Buffered(bool b) {
    std::lock_guard<std::mutex> lock(mu_);
    buffered_ = b;
  }
  std::vector<Published> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  void Fail(base::Status st) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(st);
  }

 private:
  std::mutex mu_;
  std::vector<Published> messages_;
  base::Status fail_;
  bool buffered_ = false;
};

// 2023-11-14 22:13:20 UTC, shown in Asia/Shanghai (UTC+8) as 2023-11-15 06:13:20.
inline constexpr int64_t kNowMillis = 1700000000000;

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Cfg;
    Cfg.Project = "p1";
    Cfg.MQ.Type = "mqtt";
    Cfg.MQ.Timeout = std::chrono::seconds(5);
    Cfg.GroupID.Store("");
    logger::SetDefault(logger::NewLogger(sink_, false, 5));
    tables_ = std::make_shared<DeviceTables>();
    RuntimeApp::Options opts;
    opts.clock = &clock_;
    opts.tables = [this] { return std::shared_ptr<const DeviceTables>(tables_); };
    app_ = std::make_unique<RuntimeApp>(mq::Transport{mq_, nullptr}, opts);
  }
  void TearDown() override {
    app_.reset();
    logger::SetDefault(logger::NewLogger(logger::StderrSink(), false, 1));
    Cfg = saved_;
  }
  // Lines the process logger wrote that contain `text`.
  std::vector<std::string> LogLines(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& l : sink_->Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  logger::testing::ScopedTimeZone zone_{"Asia/Shanghai"};
  base::ManualClock clock_{base::FromUnixMillis(kNowMillis)};
  std::shared_ptr<logger::testing::CaptureSink> sink_ = std::make_shared<logger::testing::CaptureSink>();
  std::shared_ptr<RecordingMQ> mq_ = std::make_shared<RecordingMQ>();
  std::shared_ptr<DeviceTables> tables_;
  std::unique_ptr<RuntimeApp> app_;
  Config saved_;
};

}  // namespace driver::testing
