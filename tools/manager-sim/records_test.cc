#include "tools/manager-sim/records.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace managersim {
namespace {

TEST(Records, ReadsTheRecordsFile) {
  auto ok = ParseRecords(R"({"t1/d1":{"id":"d1","v":1.5},"/d2":{"id":"d2"}})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_THAT(*ok, ::testing::ElementsAre(::testing::Pair("/d2", R"({"id":"d2"})"),
                                          ::testing::Pair("t1/d1", R"({"id":"d1","v":1.5})")));
  struct Case {
    std::string text, error;
  };
  const Case bad[] = {
      {"[]", R"(records: want a JSON object of "table/id": record)"},
      {R"({"d1":{}})", R"(records: "d1" is not table/id)"},
      {R"({"t/d1":"x"})", R"(records: "t/d1" is not an object)"},
  };
  for (const Case& c : bad) {
    auto got = ParseRecords(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_FALSE(ParseRecords("{"));
}

// A driver that answers run requests with a document naming what it received, on a thread of its own.

}  // namespace
}  // namespace managersim
