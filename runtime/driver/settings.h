// Settings: the merged configuration keys of the process from four sources. A key is dotted and
// matched without regard to letter case ("driverGrpc.health.retry"); its value is, highest first, the
// flag given on the command line, the environment variable named as the key in upper case
// ("DRIVERGRPC.HEALTH.RETRY", empty counts as unset), the YAML file, the built-in default, the flag's
// own default.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/status.h"

namespace driver {

// A text, or a list of texts (a YAML sequence).
struct SettingValue {
  bool is_list = false;
  std::string text;
  std::vector<std::string> list;

  static SettingValue Text(std::string t) { return SettingValue{false, std::move(t), {}}; }
  static SettingValue List(std::vector<std::string> l) { return SettingValue{true, {}, std::move(l)}; }
};

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
EnvLookup ProcessEnv();

class Settings {
 public:
  explicit Settings(EnvLookup env = ProcessEnv()) : env_(std::move(env)) {}

  void SetDefault(std::string_view key, SettingValue v);
  void SetFlagDefault(std::string_view key, std::string v);
  void SetFlag(std::string_view key, std::string v);

  // Finds "config.yaml", "config.yml" or "config" in `dir` and reads it as YAML. Errors:
  // "Config File \"config\" Not Found in \"[<dir>]\"", the file's read error, or
  // "While parsing config: <parser message>".
  base::Status ReadConfigFile(const std::string& dir);
  // Reads YAML text: nested mappings form the dotted keys; sequences become lists.
  base::Status ReadYAML(const std::string& text);

  // The value of `key` by precedence, or nullopt when no source has it. The environment is asked for
  // any key, known or not.
  std::optional<SettingValue> Get(std::string_view key) const;
  // Whether a default, a flag or the file names `key` (the keys a configuration record is filled from).
  bool Known(std::string_view key) const;

 private:
  EnvLookup env_;
  std::map<std::string, SettingValue> flags_;
  std::map<std::string, SettingValue> file_;
  std::map<std::string, SettingValue> defaults_;
  std::map<std::string, SettingValue> flag_defaults_;
};

}  // namespace driver
