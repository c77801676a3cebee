/*
 * Parses JSON text into an untyped value, copies it into a command record with CopyByJson and
 * checks the fields or the exact error message. One test covers a successful read, the other a
 * table of failures: missing destination, null source and values of the wrong kind. Going through
 * parsed text matters, because a number must keep the way it was written for 1.0 to be refused as
 * an integer.
 */
#include "internal/model/copy_by_json.h"

#include <gtest/gtest.h>

#include "internal/model/params.h"

namespace model {
namespace {

// Bad test input is recorded as a failure and yields a default value, so the caller goes on
// without reading an absent result.
base::json::Value parse(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.has_value()) << v.error().message();
  return v ? *v : base::json::Value();
}

TEST(CopyByJsonTest, ReadsRecordsByTheJsonRules) {
  // "SYSTEMTYPE" must find its field despite the letter case, and the unknown "extra" must be
  // skipped without an error.
  ReadBFFOperationInfoCommand got;
  ASSERT_TRUE(CopyByJson(&got, parse(R"({"SYSTEMTYPE":1,"systemAddress":-2,"entries":10,)"
                                     R"("startTime":"2024-03-05 08:09:10","extra":[1,2]})"))
                  .ok());
  EXPECT_EQ(got.SystemType, 1);
  EXPECT_EQ(got.SystemAddress, -2);
  EXPECT_EQ(got.Entries, 10);
  EXPECT_EQ(got.StartTime, "2024-03-05 08:09:10");
}

TEST(CopyByJsonTest, Failures) {
  struct Case {
    std::string_view name;
    const char* src;  // nullptr: JSON null
    bool nilDst;
    std::string want;
  };
  // The expected paths name fields through the list without an index, as in systems.systemType.
  const Case cases[] = {
      {"no destination", "{}", true, "dst cannot be nil"},
      {"null source", nullptr, false, "src cannot be nil"},
      {"text for an integer", R"({"systems":[{"systemType":"1"}]})", false,
       "unable to unmarshal into dst: json: cannot unmarshal string into field systems.systemType of type int64"},
      {"fraction for an integer", R"({"systems":[{"systemAddress":1.5}]})", false,
       "unable to unmarshal into dst: json: cannot unmarshal number 1.5 into field systems.systemAddress of type "
       "int64"},
      {"a fraction written with a zero for an integer, refused as in text", R"({"systems":[{"systemAddress":1.0}]})",
       false,
       "unable to unmarshal into dst: json: cannot unmarshal number 1.0 into field systems.systemAddress of type "
       "int64"},
      {"not an object", "[1]", false,
       "unable to unmarshal into dst: json: cannot unmarshal array into value of type ReadBFFSystemStateCommand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadBFFSystemStateCommand dst;
    base::json::Value src = c.src ? parse(c.src) : base::json::Value();
    base::Status st = CopyByJson(c.nilDst ? static_cast<ReadBFFSystemStateCommand*>(nullptr) : &dst, src);
    // Only the message is checked, since dst may be partly filled after an error.
    EXPECT_EQ(st.message(), c.want);
  }
}

}  // namespace
}  // namespace model
