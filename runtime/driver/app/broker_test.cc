// Round trips through a real mosquitto: a point published by the runtime arrives under its topic with
// the message unchanged, and the diagnostics server's /metrics counts what was published.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "runtime/conn/mq/test_subscriber.h"
#include "runtime/conn/mq/test_support.h"
#include "runtime/driver/app/app.h"
#include "runtime/driver/config.h"
#include "runtime/logger/logger.h"

namespace driver {
namespace {

TEST(AppBrokerTest, PointsReachMosquittoAndTheMetricsCountThem) {
  Config saved = Cfg;
  Cfg.ServiceID = "s1";
  Cfg.Driver = {"d1", "n1"};
  Cfg.Project = mq::testing::UniqueName("p");
  Cfg.MQ.Type = "MQTT";
  Cfg.MQ.MQTT = mq::testing::SharedMQTTConfig();
  Cfg.Pprof = {true, "127.0.0.1", "0"};
  Cfg.Log.Output = "stderr";

  mq::testing::Subscriber inbox(Cfg.MQ.MQTT);
  inbox.Subscribe("data/" + Cfg.Project + "/#");
  {
    base::Result<std::shared_ptr<RuntimeApp>> app = BuildApp();
    ASSERT_TRUE(app) << app.error().message();
    ASSERT_GT((*app)->DiagnosticsPort(), 0);

    entity::Point p{.Table = "t1", .ID = "d1", .CID = "c1", .Fields = {}, .UnixTime = 5, .FieldTypes = {}};
    p.Fields.push_back({entity::Tag{.ID = "temp"}, int16_t{215}});
    p.Fields.push_back({entity::Tag{.ID = "desc"}, "东区"});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*app)->WritePoints(base::Context(), p).ok());

    auto got = inbox.WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].topic, "data/" + Cfg.Project + "/t1/d1");
    EXPECT_EQ(got[0].payload,
              R"({"id":"d1","cid":"c1","source":"device","fields":{"desc":"东区","temp":215},"time":5,"fieldTypes":null})");

    httplib::Client http("127.0.0.1", (*app)->DiagnosticsPort());
    auto res = http.Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("gbt_points_published_total{transport=\"mqtt\"} 3\n"), std::string::npos) << res->body;
    EXPECT_NE(res->body.find("gbt_publish_failures_total{transport=\"mqtt\"} 0\n"), std::string::npos);
  }
  logger::SetDefault(logger::NewLogger(logger::StderrSink(), false, 1));
  Cfg = saved;
}

// A broker that refuses the TLS handshake stops the start as any transport that cannot be made does
// (NewApp exits with status 2 and this text), with the link, address and reason.
TEST(AppBrokerTest, ARefusedTLSHandshakeFailsTheTransportLikeAnyOther) {
  Config saved = Cfg;
  Cfg.ServiceID = "s1";
  Cfg.Driver = {"d1", "n1"};
  Cfg.Project = "p";
  Cfg.Log.Output = "stderr";
  Cfg.MQ.Type = "mqtt";
  Cfg.MQ.MQTT = mq::testing::SharedMQTTConfig();
  Cfg.MQ.MQTT.Port = std::atoi(mq::testing::RequireEnv("GBT_TEST_MQTT_TLS_PORT").c_str());
  Cfg.MQ.MQTT.TLS = {.Enable = true, .CAFile = mq::testing::RequireEnv("GBT_TEST_CERTS") + "/other-ca.pem"};
  auto app = BuildApp();
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message().rfind(fmt::format("初始化消息队列错误,MQTT error [-1]: TCP/TLS connect failure: "
                                                    "TLS握手失败: 链路=mq.mqtt,地址=127.0.0.1:{}. certificate verify failed",
                                                    Cfg.MQ.MQTT.Port),
                                        0),
            0u)
      << app.error().message();
  logger::SetDefault(logger::NewLogger(logger::StderrSink(), false, 1));
  Cfg = saved;
}

}  // namespace
}  // namespace driver
