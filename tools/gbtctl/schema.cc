// gbtctl schema: prints the schema document the driver hands to the platform.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/service/schema.h"
#include "tools/gbtctl/subcommand.h"

namespace gbtctl {
namespace {

constexpr const char* kUsage = "schema  print the driver's schema document";

int RunSchema(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "gbtctl schema: takes no arguments\nusage: gbtctl %s\n", kUsage);
    return 2;
  }
  std::string_view doc = service::DriverSchema();
  std::fwrite(doc.data(), 1, doc.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace

GBTCTL_SUBCOMMAND("schema", kUsage, RunSchema);

}  // namespace gbtctl
