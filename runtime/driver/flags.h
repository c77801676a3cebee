// The command-line flags of the process: --project, --serviceId, --groupId and --config, each taking a
// text value as "--name=value" or "--name value".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace driver {

struct FlagSpec {
  std::string_view name;
  std::string_view default_value;
  std::string_view help;
};

// In the order the usage text lists them.
inline constexpr FlagSpec kFlags[] = {
    {"config", "./etc/", "配置文件"},
    {"groupId", "", "组id"},
    {"project", "default", "项目id"},
    {"serviceId", "", "服务id"},
};

struct Flags {
  std::map<std::string, std::string> given;  // flags set on the command line, by name
  // The value of a flag: as given, else its default.
  std::string Value(std::string_view name) const;
};

// Parses the arguments after the program name. Arguments that are not flags are ignored; "--" ends
// the flags. Errors (the caller prints them with the usage text and exits with status 2):
// "unknown flag: --%s", "flag needs an argument: --%s", "unknown shorthand flag: '%c' in %s",
// "bad flag syntax: %s", and "help requested" for --help and -h.
base::Result<Flags> ParseFlags(const std::vector<std::string>& args);

// "Usage of <program>:" and one line per flag with its help text and default.
std::string Usage(std::string_view program);

}  // namespace driver
