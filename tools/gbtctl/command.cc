// gbtctl command: builds the frame the driver would send for a platform command and prints it in hex.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/service/commands.h"
#include "pkg/base/hex.h"
#include "pkg/base/json_value.h"
#include "pkg/base/timefmt.h"
#include "tools/gbtctl/subcommand.h"

namespace gbtctl {
namespace {

constexpr const char* kUsage =
    "command --name NAME [--params JSON] [--seq N] [--major N] [--sub N] --source ADDR --target ADDR "
    "[--now \"YYYY-MM-DD HH:MM:SS\"]  print a command frame in hex (ADDR: 12 hex digits)";

// Status 2 means the command line itself is wrong, so the usage text is added; fail returns 1 when
// a well-formed request is turned down while the frame is built.
int usageError(const std::string& what) {
  std::fprintf(stderr, "gbtctl command: %s\nusage: gbtctl %s\n", what.c_str(), kUsage);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// A decimal number 0..max, or nothing.
bool parseNumber(const std::string& s, unsigned max, unsigned& out) {
  // from_chars into an unsigned takes no sign and no leading space, so "-1" and " 1" fail. A
  // number above max is still stored in out, so callers must not use out after a false result.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check refuses trailing characters, as in "12x"; an empty string fails through ec.
  return ec == std::errc() && end == s.data() + s.size() && out <= max;
}

// Collects the options as text, checks and converts them, then hands them to NewCommandPDU.
// Nothing goes to standard output until the frame has been built.
int RunCommand(const std::vector<std::string>& args) {
  // Every option takes a value, as "--opt value" or "--opt=value".
  static const char* const kOptions[] = {"--name", "--params", "--seq", "--major", "--sub",
                                         "--source", "--target", "--now"};
  std::map<std::string, std::string> opts;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string key = args[i], value;
    bool inline_value = false;
    // The split is at the first '=', so a value may itself contain '='.
    if (size_t eq = key.find('='); key.starts_with("--") && eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.resize(eq);
      inline_value = true;
    }
    if (std::find(std::begin(kOptions), std::end(kOptions), key) == std::end(kOptions)) {
      return usageError("unknown argument '" + args[i] + "'");
    }
    if (!inline_value) {
      if (i + 1 == args.size()) return usageError(key + " needs a value");
      // The next argument is taken as it stands, even if it starts with "--", and is skipped by
      // the loop.
      value = args[++i];
    }
    // A repeated option overwrites the earlier value.
    opts[key] = value;
  }
  for (const char* required : {"--name", "--source", "--target"}) {
    if (!opts.contains(required)) return usageError(std::string(required) + " is required");
  }

  unsigned seq = 0, major = 1, sub = 0;
  if (opts.contains("--seq") && !parseNumber(opts["--seq"], 0xFFFF, seq)) {
    return usageError("--seq must be a number from 0 to 65535");
  }
  if (opts.contains("--major") && !parseNumber(opts["--major"], 0xFF, major)) {
    return usageError("--major must be a number from 0 to 255");
  }
  if (opts.contains("--sub") && !parseNumber(opts["--sub"], 0xFF, sub)) {
    return usageError("--sub must be a number from 0 to 255");
  }

  uint8_t source[6], target[6];
  // The arrays decay to pointers inside the pairs, so decoding through out fills source and target
  // themselves, and the span must be given its length of 6.
  for (auto [opt, out] : {std::pair{"--source", source}, std::pair{"--target", target}}) {
    const std::string& text = opts[opt];
    // The length is checked first because 12 digits are exactly the 6 bytes available.
    if (text.size() != 12 || !base::HexDecodeInto(text, std::span<uint8_t>(out, 6)).ok()) {
      return usageError(std::string(opt) + " must be 12 hex digits, got '" + text + "'");
    }
  }

  base::json::Value params;  // JSON null unless given
  // Absent parameters stay null, and the command decides: the clock synchronisation accepts that,
  // while 查岗命令 reports an error.
  if (opts.contains("--params")) {
    auto parsed = base::json::Parse(opts["--params"]);
    if (!parsed) return usageError("--params is not JSON: " + parsed.error().message());
    params = *std::move(parsed);
  }

  std::unique_ptr<base::ManualClock> fixed;
  if (opts.contains("--now")) {
    auto t = base::ParseDateTime(opts["--now"]);
    if (!t) return usageError(t.error().message());
    fixed = std::make_unique<base::ManualClock>(*t);
  }
  // clock may refer to the object owned by fixed, which therefore has to live until the frame is
  // built. The cast gives both branches one type, so the clock is not copied.
  const base::Clock& clock = fixed ? static_cast<const base::Clock&>(*fixed) : base::SystemClock();

  // These casts lose nothing: parseNumber has limited seq to 16 bits and the versions to 8.
  auto pdu = service::NewCommandPDU(opts["--name"], static_cast<uint16_t>(seq), static_cast<uint8_t>(major),
                                    static_cast<uint8_t>(sub), source, target, params, clock);
  if (!pdu) return fail(pdu.error().message());
  std::printf("%s\n", base::HexEncode(pdu->Raw).c_str());
  return 0;
}

}  // namespace

GBTCTL_SUBCOMMAND("command", kUsage, RunCommand);

}  // namespace gbtctl
