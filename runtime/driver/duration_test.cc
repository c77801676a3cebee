/*
 * Checks duration parsing and formatting against tables of literal cases. One test compares parsed
 * counts, one compares exact error messages, and one compares printed text. Each loop puts the
 * row's text in a trace, so a failure names the case.
 */
#include "runtime/driver/duration.h"

#include <vector>

#include <gtest/gtest.h>

namespace driver {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, ParsesUnitsCombinationsAndBareNanoseconds) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  // The last row adds up its pairs: 3600 + 120 + 3 seconds plus 4 ms is 3'723'004'000'000 ns.
  const std::vector<Case> cases = {
      {"1m30s", 90'000'000'000},
      {"5", 5},
      {"0", 0},
      {"600s", 600'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"300ms", 300'000'000},
      {"2us", 2'000},
      {"2µs", 2'000},
      {"7ns", 7},
      {"-1m", -60'000'000'000},
      {"+.5s", 500'000'000},
      {"1h2m3s4ms", 3'723'004'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->count(), c.ns);
  }
}

TEST(DurationTest, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* err;
  };
  // Two messages are told apart: a missing number or unit, or a sum that is too large, is an
  // invalid duration, while text found where a unit belongs is quoted as an unknown unit.
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"1.5", R"(time: invalid duration "1.5")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"9999999999999h", R"(time: invalid duration "9999999999999h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text).error().message(), c.err);
  }
}

TEST(DurationTest, FormatsShortestForm) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // Whole minutes and hours keep their zero parts, and the sign is printed once, before the
  // largest unit.
  const std::vector<Case> cases = {
      {0, "0s"},           {5, "5ns"},          {1500, "1.5µs"},         {300'000'000, "300ms"},
      {5'000'000'000, "5s"}, {90'000'000'000, "1m30s"}, {600'000'000'000, "10m0s"}, {3'600'000'000'000, "1h0m0s"},
      {1'500'000'000, "1.5s"}, {-90'000'000'000, "-1m30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

}  // namespace
}  // namespace driver
