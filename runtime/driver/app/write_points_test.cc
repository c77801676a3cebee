/*
 * Sends points through WritePoints and WritePointsAsync and compares what the recording transport
 * received, byte for byte, with the expected message. Small builders make tags, points and range
 * settings, and Msg wraps the expected fields in the fixed envelope. The range tests are
 * sequences: a value saved by one write is the previous value of the next one with the same table,
 * device and tag, so their steps cannot be reordered. Metrics and log lines are checked where a
 * dropped field or a failed publish would otherwise leave no trace in the message.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "runtime/driver/app/test_support.h"

namespace driver::testing {
namespace {

using entity::Any;

// A tag with an id and nothing else: no scaling, no rounding and no range, so a number is
// published as it was given and never enters the value cache.
entity::Tag T(std::string id) {
  entity::Tag t;
  t.ID = std::move(id);
  return t;
}

// UnixTime stays 0, which makes the app stamp the point with the clock's time; FieldTypes stays
// empty, which is published as null.
entity::Point P(std::vector<entity::Field> fields, std::string table = "t1") {
  entity::Point p;
  p.Table = std::move(table);
  p.ID = "d1";
  p.CID = "c1";
  p.Fields = std::move(fields);
  return p;
}

// Both fields and types are inserted as ready JSON text, not quoted. The defaults fit a point from
// P that sets neither a time nor field types.
std::string Msg(std::string_view fields, int64_t time = kNowMillis, std::string_view types = "null") {
  return fmt::format(R"({{"id":"d1","cid":"c1","source":"device","fields":{},"time":{},"fieldTypes":{}}})", fields,
                     time, types);
}

// Maps raw 0..1000 onto 0..100 and keeps one decimal: 215 becomes 21.5.
entity::Tag Scaled() {
  entity::Tag t = T("temp");
  t.TagValue = entity::TagValue{.MinValue = 0, .MaxValue = 100, .MinRaw = 0, .MaxRaw = 1000};
  t.Fixed = 1;
  return t;
}

entity::Tag WithRange(std::string id, entity::Range r) {
  entity::Tag t = T(std::move(id));
  t.Range = std::move(r);
  return t;
}

// Method "invalid" with one "delta greater than 10" condition labelled "jump"; invalid values dropped and
// their raw value saved.
entity::Range Jump() {
  entity::RangeCondition c{.Mode = "delta", .Condition = "greater", .Value = 10, .InvalidType = "jump"};
  return entity::Range{.Method = "invalid", .Conditions = {c}, .Active = "discard", .InvalidAction = "save"};
}

// A plain 0..100 band without conditions; the caller picks what happens to a value outside it.
// Although InvalidAction is "save", the tests below expect no "__invalid" field from it: an
// outlier with nothing to replace it leaves the point empty.
entity::Range Band(std::string active) {
  return entity::Range{.MinValue = 0, .MaxValue = 100, .Active = std::move(active), .InvalidAction = "save"};
}

// One point that must be published, with the exact text expected for it.
struct Case {
  std::string name;
  entity::Point point;
  std::string want;  // the published message
  std::string log;   // a log line that must be written, when not empty
};

using WritePointsTest = AppFixture;

TEST_F(WritePointsTest, PublishesOneMessagePerPoint) {
  // Integers are cast to int64_t before they become decimals, so this value, one above the largest
  // int64_t, wraps to -9223372036854775808.
  const uint64_t two63 = uint64_t{1} << 63;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  entity::Point typed = P({{T("a"), int32_t{1}}});
  typed.FieldTypes = {{"a", "integer"}};
  entity::Point stamped = P({{T("a"), int8_t{-5}}});
  stamped.UnixTime = 42;
  // Keys are sorted as text, which puts "i16" before "i8". A bool is not treated as a number and
  // takes the conversion by type, where true becomes 1. In the rows that lose a field, a second
  // valid field keeps the point from being refused as empty.
  const std::vector<Case> cases = {
      {"worked example: kinds in key order",
       P({{T("temp"), int16_t{215}}, {T("fire"), true}, {T("desc"), "东区 <1>"}}),
       Msg(R"({"desc":"东区 \u003c1\u003e","fire":1,"temp":215})")},
      {"scaled and rounded", P({{Scaled(), int16_t{215}}}), Msg(R"({"temp":21.5})")},
      {"every integer width",
       P({{T("i8"), int8_t{-8}}, {T("i16"), int16_t{-16}}, {T("i32"), int32_t{-32}}, {T("i64"), int64_t{-64}},
          {T("u8"), uint8_t{255}}, {T("u16"), uint16_t{65535}}, {T("u32"), uint32_t{4294967295u}},
          {T("u64"), uint64_t{7}}}),
       Msg(R"({"i16":-16,"i32":-32,"i64":-64,"i8":-8,"u16":65535,"u32":4294967295,"u64":7,"u8":255})")},
      {"2^63 unsigned is the signed value with the same bits", P({{T("u"), two63}}),
       Msg(R"({"u":-9223372036854775808})")},
      {"float in its shortest single-precision form", P({{T("f"), 0.1f}, {T("d"), 0.1}}), Msg(R"({"d":0.1,"f":0.1})")},
      {"bytes as hex", P({{T("b"), base::Bytes::Copy(std::vector<uint8_t>{0x01, 0xAB})}}), Msg(R"({"b":"hex__01ab"})")},
      {"NaN dropped, the rest published", P({{T("n"), nan}, {T("ok"), 3.5}}), Msg(R"({"ok":3.5})"),
       "存数据点: 设备表=t1,设备=d1,数据点=n,值=NaN. 设备数据点值不合法"},
      {"float infinity dropped", P({{T("f"), std::numeric_limits<float>::infinity()}, {T("ok"), 1}}),
       Msg(R"({"ok":1})"), "存数据点: 设备表=t1,设备=d1,数据点=f,值=+Inf. 设备数据点值不合法"},
      {"a kind with no plain value is left out",
       P({{T("when"), base::FromUnixMillis(0)}, {T("ok"), int16_t{2}}}), Msg(R"({"ok":2})"),
       "存数据点: 设备表=t1,设备=d1,数据点=when. 设备数据点转类型失败"},
      {"a field without value is skipped", P({{T("none"), Any()}, {T("ok"), 1}}), Msg(R"({"ok":1})"),
       "存数据点: 设备表=t1,设备=d1. 设备数据点值为空"},
      {"a blank tag id is skipped", P({{T(" \t"), 1}, {T("ok"), 1}}), Msg(R"({"ok":1})"),
       "存数据点: 设备表=t1,设备=d1. 设备数据点标识为空"},
      {"the second field of one tag id wins", P({{T("a"), 1}, {T("a"), "two"}}), Msg(R"({"a":"two"})")},
      {"field types kept", typed, Msg(R"({"a":1})", kNowMillis, R"({"a":"integer"})")},
      {"a time of its own kept", stamped, Msg(R"({"a":-5})", 42)},
      {"the debug line names table, device and message", P({{T("a"), 1}}), Msg(R"({"a":1})"),
       "存数据点: 设备表=t1,设备=d1,数据="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = mq_->Messages().size();
    // The log accumulates over the cases and several texts could match earlier lines, so only the
    // growth by one line is checked.
    size_t logged = c.log.empty() ? 0 : LogLines(c.log).size();
    ASSERT_TRUE(app_->WritePoints(base::Context(), c.point).ok());
    std::vector<Published> got = mq_->Messages();
    // Exactly one message per point, however many fields it has or loses.
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().payload, c.want);
    EXPECT_EQ(got.back().parts, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
    if (!c.log.empty()) {
      EXPECT_EQ(LogLines(c.log).size(), logged + 1) << c.log;
    }
  }
}

TEST_F(WritePointsTest, RefusesPointsWithNothingToPublish) {
  // "one" resolves to a single table, while "two" is listed under two and must be refused although
  // the first map has an entry for it.
  tables_->table = {{"one", "t1"}, {"two", "t2"}};
  tables_->tables = {{"one", {"t1"}}, {"two", {"t1", "t2"}}};
  // A point without a table, so the app has to find it from the device id.
  auto missing = [](std::string device) {
    entity::Point p = P({{T("a"), 1}}, "");
    p.ID = std::move(device);
    return p;
  };
  entity::Point no_device = P({{T("a"), 1}});
  no_device.ID = "";
  // The first four rows are refused before any field is looked at. The last two have fields, but
  // each is skipped in the loop, so the refusal comes from the check for an empty result and has a
  // different text.
  const std::vector<std::pair<entity::Point, std::string>> cases = {
      {missing("unknown"), "传入表id为空且未在配置中找到"},
      {missing("two"), "传入表id为空且在配置中找到多个表id"},
      {no_device, "设备id为空"},
      {P({}), "采集数据有空值"},
      {P({{T("a"), Any()}}), "数据点为空值"},
      {P({{T(""), 1}, {T("  "), 2}}), "数据点为空值"},
  };
  for (const auto& [point, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(app_->WritePoints(base::Context(), point).message(), want);
  }
  EXPECT_TRUE(mq_->Messages().empty());

  // A device the caches list under exactly one table is published under it.
  ASSERT_TRUE(app_->WritePoints(base::Context(), missing("one")).ok());
  EXPECT_EQ(mq_->Messages().back().parts, (std::vector<std::string>{"data", "p1", "t1", "one"}));
}

// WritePoints waits for the publish to complete, so the transport's failure becomes its own return
// value and is also counted.
TEST_F(WritePointsTest, ReturnsTheTransportError) {
  mq_->Fail(base::Errorf("broker gone"));
  EXPECT_EQ(app_->WritePoints(base::Context(), P({{T("a"), 1}})).message(), "broker gone");
  EXPECT_NE(app_->counters().Render().find("gbt_publish_failures_total{transport=\"mqtt\"} 1\n"), std::string::npos);
}

// The asynchronous form tells a point refused before publishing (returned, nothing published, nothing
// reported later) from a publish the transport failed or only buffered (reported to the completion,
// counted apart).
TEST_F(WritePointsTest, AsynchronousWritesTellRefusalsFromDeliveries) {
  // Outcomes are kept in call order and read without a lock or a wait, which relies on the test
  // transport reporting each publish before the call returns.
  struct Recorder final : WriteDone {
    void Done(const base::Status& st) noexcept override { outcomes.push_back(st.ok() ? "ok" : st.message()); }
    std::vector<std::string> outcomes;
  };
  Recorder done;
  // The refusal is returned and the completion is left alone; a caller that also waited on it
  // would wait forever.
  EXPECT_EQ(app_->WritePointsAsync(base::Context(), P({}), &done).message(), "采集数据有空值");
  EXPECT_TRUE(mq_->Messages().empty());

  mq_->Fail(base::Errorf("broker gone"));
  EXPECT_TRUE(app_->WritePointsAsync(base::Context(), P({{T("a"), 1}}), &done).ok());
  // An ok status ends the failure mode set above, so the next publish is only buffered.
  mq_->Fail(base::Status());
  mq_->Buffered(true);
  EXPECT_TRUE(app_->WritePointsAsync(WithUrgentWrite(base::Context()), P({{T("a"), 2}}), &done).ok());
  // Three calls, two outcomes: the refused point is absent. A buffered publish reports ok to its
  // caller, and only the metrics tell it from a delivered one.
  EXPECT_EQ(done.outcomes, (std::vector<std::string>{"broker gone", "ok"}));
  // An urgent write (a fire alarm's point) reaches the transport as an urgent publish.
  ASSERT_EQ(mq_->Messages().size(), 2u);
  // The transport records a publish even when it fails it, so the first message is the failed
  // write and the second the urgent one.
  EXPECT_FALSE(mq_->Messages()[0].urgent);
  EXPECT_TRUE(mq_->Messages()[1].urgent);
  const std::string metrics = app_->counters().Render();
  EXPECT_NE(metrics.find("gbt_publish_failures_total{transport=\"mqtt\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("gbt_points_buffered_total{transport=\"mqtt\"} 1\n"), std::string::npos) << metrics;
  // Neither write was delivered: one counts as failed and one as buffered, which leaves the
  // published count at 0.
  EXPECT_NE(metrics.find("gbt_points_published_total{transport=\"mqtt\"} 0\n"), std::string::npos) << metrics;
}

TEST_F(WritePointsTest, DeltaConditionAppliesFromTheSecondPoint) {
  // Every step uses the same table, device and tag, hence one cache entry, "t1__d1__v".
  const entity::Tag tag = WithRange("v", Jump());
  struct Step {
    int32_t value;
    std::string want;
  };
  const std::vector<Step> steps = {
      {500, R"({"v":500})"},                                        // no previous value: passes, saved
      {505, R"({"v":505})"},                                        // within 10 of 500
      {520, R"({"v__invalid":520,"v__invalid__type":"jump"})"},     // 15 above 505: dropped, raw saved
      {512, R"({"v":512})"},                                        // compared with 505, still the saved one
  };
  // A rejected value must not replace the saved one: after 520 is dropped the entry is still 505,
  // and 512 differs from it by 7, within the limit of 10.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    ASSERT_TRUE(app_->WritePoints(base::Context(), P({{tag, s.value}})).ok());
    EXPECT_EQ(mq_->Messages().back().payload, Msg(s.want));
  }
}

TEST_F(WritePointsTest, SimpleRangeNeverCachesOnItsOwn) {
  // With "latest" a value outside the band is replaced by the cached one, so the result depends on
  // whether anything was saved before.
  const entity::Tag band = WithRange("v", Band("latest"));
  // Out of range, nothing earlier: dropped.
  EXPECT_EQ(app_->WritePoints(base::Context(), P({{band, 150}})).message(), "数据点为空值");
  // In range: published, not cached, so a later outlier is still dropped.
  ASSERT_TRUE(app_->WritePoints(base::Context(), P({{band, 50}})).ok());
  // Had the 50 been saved, this write would publish 50 instead of failing.
  EXPECT_EQ(app_->WritePoints(base::Context(), P({{band, 150}})).message(), "数据点为空值");
  // An entry saved by an earlier configuration of the same tag is what "latest" publishes.
  ASSERT_TRUE(app_->WritePoints(base::Context(), P({{WithRange("v", Jump()), 70}})).ok());
  // 150 is outside 0..100 and the cache now holds 70, saved under the same key by the write with
  // the delta condition, so 70 goes out in its place.
  ASSERT_TRUE(app_->WritePoints(base::Context(), P({{band, 150}})).ok());
  EXPECT_EQ(mq_->Messages().back().payload, Msg(R"({"v":70})"));
}

TEST_F(WritePointsTest, CacheKeysSeparateTablesAndDevices) {
  // Device and tag are the same throughout; only the table differs, giving the keys "t1__d1__v"
  // and "t2__d1__v".
  const entity::Tag tag = WithRange("v", Jump());
  ASSERT_TRUE(app_->WritePoints(base::Context(), P({{tag, 500}}, "t1")).ok());
  // Another table's first value has no previous value: 0 is no jump from nothing.
  ASSERT_TRUE(app_->WritePoints(base::Context(), P({{tag, 0}}, "t2")).ok());
  EXPECT_EQ(mq_->Messages().back().payload, Msg(R"({"v":0})"));
  // The entry of t1 is still 500, untouched by the write to t2, so 600 is a change of 100 and
  // trips the limit of 10.
  ASSERT_TRUE(app_->WritePoints(base::Context(), P({{tag, 600}}, "t1")).ok());
  EXPECT_EQ(mq_->Messages().back().payload, Msg(R"({"v__invalid":600,"v__invalid__type":"jump"})"));
}

}  // namespace
}  // namespace driver::testing
