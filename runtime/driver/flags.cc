/*
 * Turns command-line arguments into a map of the flags that were given, and answers lookups from
 * that map with the declared defaults behind it. ParseFlags stops at the first error and stores no
 * defaults, so a flag given as empty stays distinct from one not given. Parsing, lookup and the
 * usage text all work from kFlags, so a new text flag needs only an entry there.
 */
#include "runtime/driver/flags.h"

#include <fmt/format.h>

namespace driver {

namespace {

const FlagSpec* Find(std::string_view name) {
  for (const FlagSpec& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

base::Status Bad(std::string text) { return base::Status(base::Code::kInvalidArgument, std::move(text)); }

}  // namespace

std::string Flags::Value(std::string_view name) const {
  // A given value wins even when empty: after "--config=" the result is "", not "./etc/".
  if (auto it = given.find(std::string(name)); it != given.end()) return it->second;
  const FlagSpec* f = Find(name);
  return f ? std::string(f->default_value) : std::string();
}

base::Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  Flags out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    // A lone "-" is too short to be a flag and is skipped like a plain argument.
    if (a.size() < 2 || a[0] != '-') continue;  // a plain argument
    if (a[1] != '-') {
      // Single-dash forms: only -h (help) exists.
      if (a[1] == 'h') return Bad("help requested");
      return Bad(fmt::format("unknown shorthand flag: '{}' in {}", a[1], a));
    }
    std::string_view body = a.substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Bad(fmt::format("bad flag syntax: {}", a));
    std::string_view name = body;
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "--config=a=b" gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
      has_value = true;
    }
    if (name == "help") return Bad("help requested");
    if (Find(name) == nullptr) return Bad(fmt::format("unknown flag: --{}", name));
    if (!has_value) {
      if (i + 1 >= args.size()) return Bad(fmt::format("flag needs an argument: --{}", name));
      // The next argument is taken whatever it looks like: "--project --config" sets project to
      // "--config". Advancing i keeps it from being parsed again as a flag.
      value = args[++i];
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    out.given[std::string(name)] = std::move(value);
  }
  return out;
}

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagSpec& f : kFlags) {
    std::string left = fmt::format("      --{} string", f.name);
    // Pads to 26 columns; the longest entry, serviceId, takes 24, which leaves two spaces before
    // the help text.
    out += fmt::format("{:<26}{}", left, f.help);
    if (!f.default_value.empty()) out += fmt::format(" (default \"{}\")", f.default_value);
    out += "\n";
  }
  return out;
}

}  // namespace driver
