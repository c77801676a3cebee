/*
 * Keeps the dotted configuration keys in separate maps, one per source, and picks a value when
 * asked. Each setter and the YAML reader put a key in lower case before storing it, and lookups do
 * the same, so the maps agree on spelling. Nothing is merged in advance: the order in which Get
 * consults the sources decides, so they may be filled in any order before it is called.
 */
#include "runtime/driver/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "pkg/base/ascii.h"

namespace driver {

namespace {

// Changes ASCII letters alone, whatever the locale; the bytes of other UTF-8 characters pass
// through.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ScalarText(const YAML::Node& n) {
  if (n.IsScalar()) return n.Scalar();
  return YAML::Dump(n);
}

// Flattens mapping `n` into `out` under `prefix`; null values are left out.
void Flatten(const YAML::Node& n, const std::string& prefix, std::map<std::string, SettingValue>& out) {
  for (const auto& kv : n) {
    // `driverGrpc: {health: {retry: 3}}` passes here once per level and ends as
    // "drivergrpc.health.retry" with the text "3". Keys that differ in case alone share one entry,
    // and the later one wins.
    std::string key = prefix + Lower(kv.first.Scalar());
    const YAML::Node& v = kv.second;
    if (v.IsMap()) {
      Flatten(v, key + ".", out);
    } else if (v.IsSequence()) {
      std::vector<std::string> items;
      for (const auto& item : v) items.push_back(ScalarText(item));
      out[key] = SettingValue::List(std::move(items));
    } else if (v.IsScalar()) {
      out[key] = SettingValue::Text(v.Scalar());
    }
  }
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

void Settings::SetDefault(std::string_view key, SettingValue v) { defaults_[Lower(key)] = std::move(v); }

void Settings::SetFlagDefault(std::string_view key, std::string v) {
  flag_defaults_[Lower(key)] = SettingValue::Text(std::move(v));
}

void Settings::SetFlag(std::string_view key, std::string v) { flags_[Lower(key)] = SettingValue::Text(std::move(v)); }

base::Status Settings::ReadConfigFile(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const char* name : {"config.yaml", "config.yml", "config"}) {
    fs::path p = fs::path(dir) / name;
    // The first name that is a regular file settles the search: if reading or parsing it fails,
    // the later names are not tried.
    if (!fs::is_regular_file(p, ec)) continue;
    std::ifstream in(p, std::ios::binary);
    if (!in) return base::Errorf("open {}: {}", p.string(), std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return base::Errorf("read {}: {}", p.string(), std::strerror(errno));
    return ReadYAML(ss.str());
  }
  fs::path abs = fs::absolute(dir, ec);
  return base::ErrorfCode(base::Code::kNotFound, "Config File \"config\" Not Found in \"[{}]\"",
                          ec ? dir : abs.lexically_normal().string());
}

base::Status Settings::ReadYAML(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return {};
    if (!root.IsMap()) return base::Errorf("While parsing config: the document is not a mapping");
    // Built aside and moved in at the end, so a parse error leaves the earlier file values in
    // place, while success replaces them as a whole.
    std::map<std::string, SettingValue> flat;
    Flatten(root, "", flat);
    file_ = std::move(flat);
    return {};
  } catch (const YAML::Exception& e) {
    return base::Errorf("While parsing config: {}", e.what());
  }
}

std::optional<SettingValue> Settings::Get(std::string_view key) const {
  std::string k = Lower(key);
  if (auto it = flags_.find(k); it != flags_.end()) return it->second;
  if (env_) {
    // An environment value comes back as text even where the file holds a list. Empty text is
    // skipped here alone; in the other sources it counts as found.
    if (auto v = env_(base::ToUpperASCII(key)); v && !v->empty()) return SettingValue::Text(*v);
  }
  for (const auto* m : {&file_, &defaults_, &flag_defaults_}) {
    if (auto it = m->find(k); it != m->end()) return it->second;
  }
  return std::nullopt;
}

// A key set in the environment alone is not known, though Get returns its value.
bool Settings::Known(std::string_view key) const {
  std::string k = Lower(key);
  return flags_.count(k) || file_.count(k) || defaults_.count(k) || flag_defaults_.count(k);
}

}  // namespace driver
