// A request of the diagnostics server's frame inspector through ParseInspectRequest, as the server reads
// POST /devices/{address}/capture?minutes=N and GET /devices/{address}/frames.
//
// Input: lines: the method, the (decoded) path, then each value of the query parameter minutes.
//
// Checked: an understood request names twelve lower-case hex digits taken from the path in either case,
// asks for a capture only with POST and for frames only with GET or HEAD, and a capture lasts 1 to 60
// minutes; a refusal is a 4xx with one line of text ending in a newline.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/driver/diagnostics/inspector.h"
#include "test/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (lines.size() < 2) lines.emplace_back();
  const std::string& method = lines[0];
  const std::string& path = lines[1];
  const std::vector<std::string> minutes(lines.begin() + 2, lines.end());

  auto got = diagnostics::ParseInspectRequest(method, path, minutes);
  if (const auto* refused = std::get_if<diagnostics::InspectRefusal>(&got)) {
    FUZZ_CHECK(refused->status == 400 || refused->status == 404 || refused->status == 405, "status %d",
               refused->status);
    FUZZ_CHECK(!refused->text.empty() && refused->text.find('\n') == refused->text.size() - 1,
               "a refusal's text is not one line");
    return 0;
  }
  const auto& req = std::get<diagnostics::InspectRequest>(got);
  FUZZ_CHECK(req.address.size() == 12, "an address of %zu characters", req.address.size());
  for (size_t i = 0; i < req.address.size(); ++i) {
    const char c = req.address[i];
    FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "address character %d", c);
    const char given = path.size() > 9 + i ? path[9 + i] : '\0';  // after "/devices/"
    FUZZ_CHECK(given == c || given == c - 'a' + 'A', "the address is not the path's");
  }
  if (req.kind == diagnostics::InspectRequest::Kind::kCapture) {
    FUZZ_CHECK(method == "POST" && path.ends_with("/capture"), "a capture from %s", method.c_str());
    FUZZ_CHECK(req.minutes.count() >= 1 && req.minutes.count() <= 60, "%lld minutes",
               static_cast<long long>(req.minutes.count()));
    FUZZ_CHECK(minutes.size() <= 1, "minutes given %zu times", minutes.size());
  } else {
    FUZZ_CHECK((method == "GET" || method == "HEAD") && path.ends_with("/frames"), "frames from %s", method.c_str());
  }
  return 0;
}
