// gbtctl tag-eval: runs one value through a tag's processing settings (scaling, rounding, factor,
// range check) exactly as point publishing does, so settings can be tried before they are deployed.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/json_writer.h"
#include "runtime/driver/convert/range.h"
#include "runtime/driver/convert/value.h"
#include "runtime/driver/entity/tag.h"
#include "runtime/utils/numberx/decimal.h"
#include "tools/gbtctl/subcommand.h"

namespace gbtctl {
namespace {

constexpr const char* kUsage = "tag-eval --tag JSON --value V [--previous P]  try a tag's value processing on one value";

int UsageError(const std::string& what) {
  std::fprintf(stderr, "gbtctl tag-eval: %s\nusage: gbtctl %s\n", what.c_str(), kUsage);
  return 2;
}

// An absent number is written as null rather than left out, so the output has the same keys
// whatever the range check decides.
void WriteOptional(base::json::Writer& w, const std::optional<double>& v) {
  if (v) {
    w.Double(*v);
  } else {
    w.Null();
  }
}

// Options as "--name value" or "--name=value" (the second form for values that start with "-").
// Returns false after reporting the fault.
bool ReadOptions(const std::vector<std::string>& args, std::map<std::string, std::string>& out, int& status) {
  static const std::vector<std::string> kNames = {"--tag", "--value", "--previous"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Without '=' find gives npos and the whole argument is the name. Only the first '=' splits,
    // so a tag's JSON may contain more of them: "--value=-2" gives "--value" and "-2".
    std::string name = arg.substr(0, arg.find('='));
    if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) {
      status = UsageError("unknown argument " + arg);
      return false;
    }
    // A name shorter than the argument means there was an '='. What follows may be empty, and a
    // repeated option overwrites the earlier value.
    if (name.size() < arg.size()) {
      out[name] = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
      out[name] = args[++i];
    } else {
      status = UsageError(name + " needs a value");
      return false;
    }
  }
  for (const char* required : {"--tag", "--value"}) {
    if (!out.count(required)) {
      status = UsageError(std::string("missing ") + required);
      return false;
    }
  }
  return true;
}

// Returns 2 for faults in the command line, unreadable decimals included, and 1 when the tag
// cannot be decoded or the result cannot be written as JSON. The decimals are parsed before the
// tag, so their faults are reported first.
int RunTagEval(const std::vector<std::string>& args) {
  std::map<std::string, std::string> opts;
  int status = 0;
  if (!ReadOptions(args, opts, status)) return status;

  auto raw = numberx::Decimal::Parse(opts["--value"]);
  if (!raw) return UsageError("--value: " + raw.error().message());
  std::optional<numberx::Decimal> previous;
  if (auto it = opts.find("--previous"); it != opts.end()) {
    auto p = numberx::Decimal::Parse(it->second);
    if (!p) return UsageError("--previous: " + p.error().message());
    previous = *p;
  }
  entity::Tag tag;
  if (base::Status st = base::json::Unmarshal(opts["--tag"], tag); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }

  // Range judges the processed value, not the raw one. previous goes in as given, without passing
  // through Value, so --previous must be in the units of the processed result.
  numberx::Decimal value = convert::Value(tag, *raw);
  convert::RangeResult r = convert::Range(tag.Range, previous, value);

  // The document is built in memory and printed only after the check below, which keeps stdout
  // empty on failure.
  base::json::Writer w;
  w.BeginObject();
  w.Key("value");
  w.Double(value.ToDouble());
  w.Key("newValue");
  WriteOptional(w, r.newValue);
  w.Key("rawValue");
  WriteOptional(w, r.rawValue);
  w.Key("invalidType");
  w.String(r.invalidType);
  w.Key("isSave");
  w.Bool(r.isSave);
  w.EndObject();
  if (!w.ok()) {  // a result beyond the range of doubles
    std::fprintf(stderr, "%s\n", w.status().message().c_str());
    return 1;
  }
  std::printf("%s\n", w.str().c_str());
  return 0;
}

}  // namespace

GBTCTL_SUBCOMMAND("tag-eval", kUsage, RunTagEval);

}  // namespace gbtctl
