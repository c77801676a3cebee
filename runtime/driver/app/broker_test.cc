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

}  // namespace
}  // namespace driver
