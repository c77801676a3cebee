/*
 * Runs ParseInspectRequest over a table of methods, paths and minutes values and checks what comes
 * back. The function is called directly, so no server or device takes part. A row's status picks
 * the branch: 0 expects an InspectRequest with the row's kind and address, another number expects
 * an InspectRefusal with that HTTP status and a one-line text.
 */
#include "runtime/driver/diagnostics/inspector.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace diagnostics {
namespace {

TEST(ParseInspectRequestTest, Table) {
  using Kind = InspectRequest::Kind;
  struct Case {
    std::string method, path;
    // The values of the query parameter minutes, in order. {} is a request without it; {""} is one
    // with an empty value, which is refused.
    std::vector<std::string> minutes;
    int status;               // 0: understood
    // Refusal rows fill kind, address and wantMinutes just to reach text; none of the three is
    // compared for them.
    Kind kind = Kind::kFrames;
    std::string address = "";
    // Compared for captures only. The first row passes no minutes and expects 10, the default
    // length.
    int wantMinutes = 10;
    std::string text = "";    // a part of the refusal's text
  };
  // Both ends of the range are pinned: 1 and 60 pass, 0 and 61 are refused. "-5" and a number too
  // long for an integer count as out of range, while "1.5", "+5" and " 5" are bad text. Addresses
  // come back in lower case: ABCDEFabcdef gives abcdefabcdef.
  const Case cases[] = {
      {"POST", "/devices/10000000000a/capture", {}, 0, Kind::kCapture, "10000000000a", 10},
      {"POST", "/devices/10000000000A/capture", {"1"}, 0, Kind::kCapture, "10000000000a", 1},
      {"POST", "/devices/ABCDEFabcdef/capture", {"60"}, 0, Kind::kCapture, "abcdefabcdef", 60},
      {"GET", "/devices/10000000000A/frames", {}, 0, Kind::kFrames, "10000000000a"},
      {"HEAD", "/devices/10000000000a/frames", {}, 0, Kind::kFrames, "10000000000a"},
      // minutes is read for a capture only.
      {"GET", "/devices/10000000000a/frames", {"x", "y"}, 0, Kind::kFrames, "10000000000a"},
      {"POST", "/devices/10000000000a/capture", {"0"}, 400, {}, "", 10, "minutes out of range: want 1 to 60"},
      {"POST", "/devices/10000000000a/capture", {"61"}, 400, {}, "", 10, "minutes out of range"},
      {"POST", "/devices/10000000000a/capture", {"-5"}, 400, {}, "", 10, "minutes out of range"},
      {"POST", "/devices/10000000000a/capture", {"99999999999999999999999"}, 400, {}, "", 10, "minutes out of range"},
      {"POST", "/devices/10000000000a/capture", {""}, 400, {}, "", 10, "bad minutes"},
      {"POST", "/devices/10000000000a/capture", {"1.5"}, 400, {}, "", 10, "bad minutes"},
      {"POST", "/devices/10000000000a/capture", {"+5"}, 400, {}, "", 10, "bad minutes"},
      {"POST", "/devices/10000000000a/capture", {" 5"}, 400, {}, "", 10, "bad minutes"},
      {"POST", "/devices/10000000000a/capture", {"5", "6"}, 400, {}, "", 10, "give minutes once"},
      {"POST", "/devices/10000000000/capture", {}, 400, {}, "", 10, "bad address: want 12 hex digits"},
      {"POST", "/devices/10000000000ab/capture", {}, 400, {}, "", 10, "bad address"},
      {"GET", "/devices/10000000000g/frames", {}, 400, {}, "", 10, "bad address"},
      {"GET", "/devices//frames", {}, 400, {}, "", 10, "bad address"},
      {"GET", "/devices/10000000000a\n/frames", {}, 400, {}, "", 10, "bad address"},
      {"GET", "/devices/10000000000a/capture", {}, 405, {}, "", 10, "use POST"},
      {"POST", "/devices/10000000000a/frames", {}, 405, {}, "", 10, "use GET"},
      {"DELETE", "/devices/10000000000a/capture", {}, 405, {}, "", 10, "use POST"},
      {"GET", "/devices/10000000000a", {}, 404, {}, "", 10, "not found"},
      {"GET", "/devices/10000000000a/", {}, 404, {}, "", 10, "not found"},
      {"GET", "/devices/10000000000a/frames/x", {}, 404, {}, "", 10, "not found"},
      {"GET", "/other/10000000000a/frames", {}, 404, {}, "", 10, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto got = ParseInspectRequest(c.method, c.path, c.minutes);
    if (c.status == 0) {
      const auto* req = std::get_if<InspectRequest>(&got);
      // The message is evaluated only when the assertion fails, that is when `got` holds a
      // refusal, so std::get does not throw here.
      ASSERT_NE(req, nullptr) << std::get<InspectRefusal>(got).text;
      EXPECT_EQ(req->kind, c.kind);
      EXPECT_EQ(req->address, c.address);
      if (c.kind == Kind::kCapture) {
        EXPECT_EQ(req->minutes.count(), c.wantMinutes);
      }
      continue;
    }
    const auto* refused = std::get_if<InspectRefusal>(&got);
    // Must be an ASSERT: the checks below dereference the pointer.
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_NE(refused->text.find(c.text), std::string::npos) << refused->text;
    // One line, the newline at its end.
    EXPECT_EQ(refused->text.find('\n'), refused->text.size() - 1) << refused->text;
  }
}

}  // namespace
}  // namespace diagnostics
