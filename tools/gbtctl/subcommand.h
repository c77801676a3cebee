// gbtctl subcommands register themselves here; main() dispatches on the first argument.
#pragma once

#include <string>
#include <vector>

namespace gbtctl {

// A subcommand: reads its own arguments (without the program and subcommand names), writes to
// stdout/stderr, and returns the process exit status.
using SubcommandFn = int (*)(const std::vector<std::string>& args);

struct Subcommand {
  const char* name;
  const char* usage;  // one line: "decode [--now TIME] [HEX ...]  decode frames given in hexadecimal"
  SubcommandFn run;
};

// Adds a subcommand at static-initialisation time; returns true so it can initialise a static.
bool RegisterSubcommand(const Subcommand& cmd);

}  // namespace gbtctl

// In one .cc file per subcommand: GBTCTL_SUBCOMMAND("decode", "decode [--now T] [HEX ...]  ...", RunDecode);
#define GBTCTL_SUBCOMMAND(name, usage, fn) \
  static const bool gbtctl_registered_##fn = ::gbtctl::RegisterSubcommand({name, usage, fn})
