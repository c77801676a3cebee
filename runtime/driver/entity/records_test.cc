/*
 * Pins the JSON form of the entity records: literals are unmarshalled and the members checked, and
 * filled records are marshalled and compared as whole strings. Because that comparison is exact,
 * the order of the keys, null for an absent optional and [] for an empty vector all count, so
 * reordering a JsonFields list breaks these tests. Each test builds its own records and shares no
 * state with the others, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "runtime/driver/entity/instance.h"
#include "runtime/driver/entity/point.h"
#include "runtime/driver/entity/records.h"
#include "runtime/driver/entity/tag.h"
#include "runtime/driver/entity/warn.h"

namespace entity {
namespace {

// A fraction and a number one above the largest int32 (2147483647) are both refused, neither
// rounded nor wrapped. The last case shows how the error names a nested field: the keys joined by
// dots, with no index for the array element.
TEST(TagTest, ReadsSettingsAndRefusesBadFixed) {
  struct Case {
    const char* doc;
    const char* err;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"({"id":"t","fixed":2})", ""},
      {R"({"id":"t","fixed":2.5})", "json: cannot unmarshal number 2.5 into field fixed of type int32"},
      {R"({"id":"t","fixed":2147483648})", "json: cannot unmarshal number 2147483648 into field fixed of type int32"},
      {R"({"id":"t","range":{"conditions":[{"value":"5"}]}})",
       "json: cannot unmarshal string into field range.conditions.value of type float64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Tag t;
    base::Status st = base::json::Unmarshal(c.doc, t);
    // An ok status is turned into an empty string so that one comparison serves both the accepted
    // and the refused documents.
    EXPECT_EQ(st.ok() ? std::string() : st.message(), c.err);
  }
}

// The keys "ID" and "Name" still fill the members declared as "id" and "name", so letter case does
// not matter on reading; the undeclared "systemType" is passed over.
TEST(TagTest, AbsentSettingsStayAbsent) {
  Tag t;
  ASSERT_TRUE(base::json::Unmarshal(R"({"ID":"t1","Name":"温度","systemType":1})", t).ok());
  EXPECT_EQ(t.ID, "t1");
  EXPECT_EQ(t.Name, "温度");
  // Each operand tests presence, not value: an optional holding 0 would count as true here.
  EXPECT_FALSE(t.TagValue || t.Fixed || t.Mod || t.Range);

  Tag full;
  ASSERT_TRUE(base::json::Unmarshal(R"({"tagValue":{"minRaw":0,"maxRaw":null},"fixed":-1,"mod":0.5,
      "range":{"method":"Valid","active":"boundary","conditions":[{"mode":"delta","condition":"greater",
      "value":3,"defaultCondition":true,"invalidType":"jump"}]}})", full).ok());
  ASSERT_TRUE(full.TagValue.has_value());
  // A raw bound of 0 is a present value, while the explicit null for maxRaw reads the same as a
  // missing key.
  EXPECT_EQ(full.TagValue->MinRaw, 0.0);
  EXPECT_FALSE(full.TagValue->MaxRaw.has_value());
  EXPECT_EQ(full.Fixed, -1);
  EXPECT_EQ(full.Mod, 0.5);
  ASSERT_TRUE(full.Range.has_value());
  EXPECT_EQ(full.Range->Method, "Valid");  // kept as written; rules compare exactly
  ASSERT_EQ(full.Range->Conditions.size(), 1u);
  EXPECT_EQ(full.Range->Conditions[0].Value, 3.0);
  EXPECT_TRUE(full.Range->Conditions[0].DefaultCondition);
  EXPECT_EQ(full.Range->Conditions[0].InvalidType, "jump");
}

TEST(RecordsTest, WarnTagFlattensAndFieldNests) {
  Tag tag;
  tag.ID = "t1";
  tag.Fixed = 2;
  WarnTag wt{tag, Any(1.5)};
  EXPECT_EQ(base::json::Marshal(wt).value(),
            R"({"id":"t1","name":"","tagValue":null,"fixed":2,"mod":null,"range":null,"value":1.5})");
  Field f{tag, Any(true)};
  EXPECT_EQ(base::json::Marshal(f).value(),
            R"({"tag":{"id":"t1","name":"","tagValue":null,"fixed":2,"mod":null,"range":null},"value":true})");

  // Reading reverses the flattening: one flat object fills both the embedded tag and the value
  // beside it.
  WarnTag back;
  ASSERT_TRUE(base::json::Unmarshal(R"({"id":"t2","fixed":3,"value":"x"})", back).ok());
  EXPECT_EQ(back.Tag.ID, "t2");
  EXPECT_EQ(back.Tag.Fixed, 3);
  EXPECT_EQ(back.Value, Any("x"));
}

TEST(RecordsTest, WarnSendNestsTableAndTableData) {
  WarnSend w;
  w.ID = "w1";
  w.Table.ID = "tbl";
  w.TableData.ID = "dev";
  w.WarningType = {"fire"};
  w.Time = "2024-03-01T08:30:00+08:00";
  w.Alert = true;
  EXPECT_EQ(base::json::Marshal(w).value(),
            R"({"id":"w1","table":{"id":"tbl"},"tableData":{"table":"","id":"dev","data":null},"level":"",)"
            R"("ruleid":"","fields":[],"type":["fire"],"processed":"","time":"2024-03-01T08:30:00+08:00",)"
            R"("alert":true,"status":"","handle":false,"desc":""})");
}

TEST(RecordsTest, WritesMessagesWithTheirKeys) {
  // t2 is listed before t1 but t1 is written first, so the output follows key order, not the order
  // of insertion. The double reference is written as the plain number 0.5.
  WritePoint p{"d1", "c1", "device", {{"t2", Any(int32_t{7})}, {"t1", Any(MakeDoubleRef(0.5))}}, 1700000000000,
               std::nullopt};
  EXPECT_EQ(base::json::Marshal(p).value(),
            R"({"id":"d1","cid":"c1","source":"device","fields":{"t1":0.5,"t2":7},"time":1700000000000,)"
            R"("fieldTypes":null})");
  Event e{"tbl", "d1", "UserInfoTransferDeviceOperationRecord", 5, Any(AnyMap{{"k", Any("v")}})};
  EXPECT_EQ(base::json::Marshal(e).value(),
            R"({"table":"tbl","id":"d1","eventId":"UserInfoTransferDeviceOperationRecord","time":5,"data":{"k":"v"}})");
  Log l{"s1", std::string(kLogSuccess), 6, "ok"};
  EXPECT_EQ(base::json::Marshal(l).value(), R"({"serialNo":"s1","status":"Success","time":6,"desc":"ok"})");
  GrpcResult r{0, "", Any()};
  EXPECT_EQ(base::json::Marshal(r).value(), R"({"code":0,"error":"","result":null})");
  // The inner {} is the empty field list, which is written as [] and not as null.
  WarnRecoverySend rs{{"w1"}, {"2024-03-01T08:30:00Z", {}}};
  EXPECT_EQ(base::json::Marshal(rs).value(),
            R"({"id":["w1"],"data":{"recoveryTime":"2024-03-01T08:30:00Z","recoveryFields":[]}})");
}

TEST(RecordsTest, WarnTimesReadAsRFC3339) {
  WarnRecovery r;
  ASSERT_TRUE(base::json::Unmarshal(R"({"id":["a"],"data":{"recoveryTime":"1970-01-01T00:00:01.5Z"}})", r).ok());
  ASSERT_TRUE(r.Data.Time.has_value());
  // The half second must survive the parse: 1.5 s after the epoch is 1500 ms.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r.Data.Time->time_since_epoch()).count(), 1500);
  Warn w;
  EXPECT_EQ(base::json::Unmarshal(R"({"time":"yesterday"})", w).message(), "json: 无效的 RFC 3339 时间 'yesterday'");
}

TEST(RecordsTest, InstanceIgnoresOtherKeys) {
  Instance in;
  ASSERT_TRUE(base::json::Unmarshal(R"({"id":"i1","debug":true,"groupId":"g","extra":{"x":[1]},
      "tables":[{"id":"tb","name":"n","devices":[{"id":"d1","settings":{}},{"id":"d2"}]}]})", in).ok());
  EXPECT_EQ(in.ID, "i1");
  EXPECT_EQ(in.Debug, true);
  EXPECT_EQ(in.GroupId, "g");
  ASSERT_EQ(in.Tables.size(), 1u);
  ASSERT_EQ(in.Tables[0].Devices.size(), 2u);
  // Checking the second device shows that reading carries on past the first one's "settings"
  // object.
  EXPECT_EQ(in.Tables[0].Devices[1].Id, "d2");
}

}  // namespace
}  // namespace entity
