// gbtctl: the field engineer's tool. Each subcommand lives in its own file and registers itself.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/gbtctl/subcommand.h"

namespace gbtctl {
namespace {

std::map<std::string, Subcommand>& registry() {
  static std::map<std::string, Subcommand> r;
  return r;
}

int usage() {
  std::fprintf(stderr, "usage: gbtctl <subcommand> [options]\n\nsubcommands:\n");
  for (const auto& [name, cmd] : registry()) std::fprintf(stderr, "  %s\n", cmd.usage);
  return 2;
}

}  // namespace

bool RegisterSubcommand(const Subcommand& cmd) {
  registry()[cmd.name] = cmd;
  return true;
}

}  // namespace gbtctl

int main(int argc, char** argv) {
  if (argc < 2) return gbtctl::usage();
  auto it = gbtctl::registry().find(argv[1]);
  if (it == gbtctl::registry().end()) return gbtctl::usage();
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second.run(args);
}
