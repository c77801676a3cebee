/*
 * Runs the app's warning, recovery, log-line and event calls against a recording transport and
 * compares topic parts and payload text exactly. In the warning and recovery tests the refusals
 * come first, so an empty message list after them proves that a refused call publishes nothing.
 * Expected times follow from the fixture's fixed clock, printed at +08:00 as 2023-11-15 06:13:20.
 */
#include <limits>

#include <gtest/gtest.h>

#include "runtime/driver/app/test_support.h"

namespace driver::testing {
namespace {

using BrokerOpsTest = AppFixture;

// Leaves Time, Fields, Processed, Status and Handle unset, so the expected message shows what they
// default to: the clock's time, [], empty strings and false.
entity::Warn W(std::string table, std::string id) {
  entity::Warn w;
  w.ID = "w1";
  w.TableId = std::move(table);
  w.TableDataId = std::move(id);
  w.Level = "high";
  w.Ruleid = "r1";
  w.WarningType = {"fire"};
  w.Alert = true;
  w.Desc = "x";
  return w;
}

// Doubled braces are fmt's escape for a single one. The table id appears once: the one inside
// tableData stays empty.
std::string WarnMsg(std::string_view table, std::string_view time) {
  return fmt::format(
      R"({{"id":"w1","table":{{"id":"{}"}},"tableData":{{"table":"","id":"d1","data":null}},"level":"high",)"
      R"("ruleid":"r1","fields":[],"type":["fire"],"processed":"","time":"{}","alert":true,"status":"",)"
      R"("handle":false,"desc":"x"}})",
      table, time);
}

TEST_F(BrokerOpsTest, WriteWarningPublishesWarnSend) {
  // "two" is found in the first map but has two tables in the second, which makes the lookup
  // ambiguous; "blank" resolves to an empty table id, which gets past the lookup and is refused by
  // WriteWarning itself.
  tables_->table = {{"d1", "t9"}, {"two", "t2"}, {"blank", ""}};
  tables_->tables = {{"d1", {"t9"}}, {"two", {"t1", "t2"}}, {"blank", {""}}};
  const std::vector<std::pair<entity::Warn, std::string>> failures = {
      {W("t1", ""), "设备id为空"},
      {W("", "unknown"), "传入表id为空且未在配置中找到"},
      {W("", "two"), "传入表id为空且在配置中找到多个表id"},
      {W("", ""), "传入表id为空且未在配置中找到"},
      {W("", "blank"), "表id为空"},
  };
  for (const auto& [warn, want] : failures) {
    SCOPED_TRACE(want);
    EXPECT_EQ(app_->WriteWarning(base::Context(), warn).message(), want);
  }
  EXPECT_TRUE(mq_->Messages().empty());

  entity::Warn at = W("", "d1");  // table from the caches; a time of its own, fraction dropped
  // One hour before the clock plus 250 ms, so the text reads 05:13:20 instead of 06:13:20.
  at.Time = base::FromUnixMillis(kNowMillis - 3600'000 + 250);
  const std::vector<std::tuple<entity::Warn, std::string, std::string>> cases = {
      {W("t1", "d1"), "t1", WarnMsg("t1", "2023-11-15T06:13:20+08:00")},
      {at, "t9", WarnMsg("t9", "2023-11-15T05:13:20+08:00")},
  };
  for (const auto& [warn, table, want] : cases) {
    SCOPED_TRACE(want);
    ASSERT_TRUE(app_->WriteWarning(base::Context(), warn).ok());
    Published got = mq_->Messages().back();
    EXPECT_EQ(got.payload, want);
    EXPECT_EQ(got.parts, (std::vector<std::string>{"warningStorage", "p1", table, "d1"}));
  }
}

TEST_F(BrokerOpsTest, WriteWarningRecoveryChecksInOrderThenPublishes) {
  entity::WarnRecovery none;
  entity::WarnRecovery two;
  two.ID = {"w1", "w2"};
  // Each row fills in one more argument than the row before, so its message shows which check
  // comes next.
  const std::vector<std::tuple<std::string, std::string, entity::WarnRecovery, std::string>> failures = {
      {"", "", none, "表id为空"},
      {"t1", "", none, "设备id为空"},
      {"t1", "d1", none, "报警id为空"},
  };
  for (const auto& [table, id, rec, want] : failures) {
    SCOPED_TRACE(want);
    EXPECT_EQ(app_->WriteWarningRecovery(base::Context(), table, id, rec).message(), want);
  }
  EXPECT_TRUE(mq_->Messages().empty());

  ASSERT_TRUE(app_->WriteWarningRecovery(base::Context(), "t1", "d1", two).ok());
  Published got = mq_->Messages().back();
  EXPECT_EQ(got.payload,
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2023-11-15T06:13:20+08:00","recoveryFields":[]}})");
  EXPECT_EQ(got.parts, (std::vector<std::string>{"warningUpdate", "p1", "t1", "d1"}));
}

TEST_F(BrokerOpsTest, LogLinesPublishWhateverTheProcessLevel) {
  logger::SetDefault(logger::NewLogger(sink_, false, 2));  // the process logs errors only
  using Op = void (RuntimeApp::*)(const std::string&, const std::string&, const entity::Any&);
  const std::vector<std::tuple<Op, std::string, entity::Any, std::string>> cases = {
      {&RuntimeApp::LogDebug, "debug", entity::Any(std::string("x")), R"("x")"},
      {&RuntimeApp::LogInfo, "info", entity::Any(3.5), "3.5"},
      {&RuntimeApp::LogWarn, "warn", entity::Any(entity::AnyMap{{"b", 1}, {"a", "<"}}), R"({"a":"\u003c","b":1})"},
      {&RuntimeApp::LogError, "error", entity::Any(std::string("x")), R"("x")"},
  };
  for (const auto& [op, level, message, json] : cases) {
    SCOPED_TRACE(level);
    (app_.get()->*op)("t1", "d1", message);
    Published got = mq_->Messages().back();
    // Log times have a space and no zone offset, unlike the RFC 3339 times of warnings.
    EXPECT_EQ(got.payload, fmt::format(R"({{"message":{},"time":"2023-11-15 06:13:20"}})", json));
    EXPECT_EQ(got.parts, (std::vector<std::string>{"logs", "p1", level, "t1", "d1"}));
  }
  // A message JSON cannot carry is dropped without a publish.
  size_t before = mq_->Messages().size();
  app_->LogError("t1", "d1", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(mq_->Messages().size(), before);
  // Log lines are not points: /metrics does not count them as published.
  EXPECT_NE(app_->counters().Render().find("gbt_points_published_total{transport=\"mqtt\"} 0\n"), std::string::npos);
}

// The fixture has no manager link, so the event fails with the link's error and adds one to the
// failure counter; the project id needs no link.
TEST_F(BrokerOpsTest, PassThroughsWithoutALinkFailAsTheLinkDoes) {
  entity::Event ev;
  ev.Table = "t1";
  ev.ID = "d1";
  ev.EventID = "e1";
  EXPECT_EQ(app_->WriteEvent(base::Context(), ev).message(), "驱动管理连接未建立");
  EXPECT_EQ(app_->GetProjectId(), "p1");
  EXPECT_NE(app_->counters().Render().find("gbt_event_failures_total 1\n"), std::string::npos);
}

}  // namespace
}  // namespace driver::testing
