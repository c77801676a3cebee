/*
 * Turns command-line flags, environment, a YAML file and built-in defaults into one typed record,
 * and prints that record with its secrets masked. A static table ties each key to its default text
 * and to a parser picked by the type of the member it fills, so registering defaults and filling
 * the record are both loops over that table. LoadConfig runs the steps in a fixed order and hands
 * failures back as an exit status and a text; InitConfig acts on them by ending the process or
 * publishing the result. What it publishes is the global record plus, behind a mutex, the settings
 * it was built from, which ServerPort queries for a key the table does not hold.
 */
#include "runtime/driver/config.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "pkg/base/ascii.h"
#include "pkg/base/clock.h"
#include "pkg/base/timefmt.h"
#include "runtime/conn/tls/tls.h"
#include "runtime/driver/duration.h"
#include "runtime/driver/flags.h"

namespace driver {

Config Cfg;

namespace {

// Builds the error shared by the readers below. A list is shown in brackets with spaces between
// its items, so {"a", "b"} given for an int key reads: cannot parse "[a b]" as int.
base::Status CannotParse(std::string_view key, const SettingValue& v, std::string_view type) {
  return base::ErrorfCode(base::Code::kInvalidArgument, "'{}' cannot parse \"{}\" as {}", key,
                          v.is_list ? fmt::format("[{}]", fmt::join(v.list, " ")) : v.text, type);
}

template <typename I>
base::Status ReadInteger(std::string_view key, const SettingValue& v, I& out, std::string_view type) {
  if (v.is_list) return CannotParse(key, v, type);
  std::string_view s = v.text;
  // std::from_chars does not accept a leading plus sign, so "+5" is cut to "5" first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  I n{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // Comparing r.ptr with the end rejects trailing text: for "10s" the parse succeeds with 10 but
  // stops at the "s", and the value is refused.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return CannotParse(key, v, type);
  out = n;
  return {};
}

// Takes any text unchanged, the empty one included; a list is an error rather than being joined.
base::Status Read(std::string_view key, const SettingValue& v, std::string& out) {
  if (v.is_list) return CannotParse(key, v, "string");
  out = v.text;
  return {};
}
base::Status Read(std::string_view key, const SettingValue& v, int& out) { return ReadInteger(key, v, out, "int"); }
base::Status Read(std::string_view key, const SettingValue& v, int64_t& out) {
  return ReadInteger(key, v, out, "int64");
}
base::Status Read(std::string_view key, const SettingValue& v, unsigned& out) {
  return ReadInteger(key, v, out, "uint");
}
// Accepts just the spellings listed, compared exactly: "On" is true, while "oN", "2" and the empty
// text fall through to the error, as does a list.
base::Status Read(std::string_view key, const SettingValue& v, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False", "no", "No", "NO", "off", "Off",
                                                "OFF"};
  if (!v.is_list) {
    for (auto t : kTrue) {
      // The comma operator stores the value first and then yields the ok status that is returned.
      if (v.text == t) return out = true, base::Status();
    }
    for (auto f : kFalse) {
      if (v.text == f) return out = false, base::Status();
    }
  }
  return CannotParse(key, v, "bool");
}
// Leaves the syntax to ParseDuration and puts the key in front of its message, which gives for
// example: 'driverGrpc.waitTime' time: invalid duration "soon".
base::Status Read(std::string_view key, const SettingValue& v, std::chrono::nanoseconds& out) {
  if (v.is_list) return CannotParse(key, v, "duration");
  base::Result<std::chrono::nanoseconds> d = ParseDuration(v.text);
  if (!d) return base::Wrapf(d.error(), "'{}' {}", key, d.error().message());
  out = *d;
  return {};
}
// A list is taken item by item as it is, and a text is split at commas, so the environment can
// supply a list too: "a:1,b:2" gives two items. Items are not trimmed and empty ones are kept, so
// "a,,b" gives three. There is no failing input, which is why the key goes unnamed.
base::Status Read(std::string_view, const SettingValue& v, std::vector<std::string>& out) {
  if (v.is_list) {
    out = v.list;
    return {};
  }
  out.clear();
  // Without this return the loop would turn an empty text into a list holding one empty item
  // instead of an empty list.
  if (v.text.empty()) return {};
  size_t start = 0;
  for (;;) {
    size_t comma = v.text.find(',', start);
    // For the last item `comma` is npos; the count is then larger than what remains, and substr
    // cuts it at the end of the text.
    out.push_back(v.text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return {};
}
// Parses into a local string first, so the shared text is replaced in one Store and just after the
// value was accepted.
base::Status Read(std::string_view key, const SettingValue& v, AtomicText& out) {
  std::string s;
  if (base::Status st = Read(key, v, s); !st.ok()) return st;
  out.Store(std::move(s));
  return {};
}

// A list is mapped to nullopt so that it ends in the same error as an unknown mode name.
base::Status Read(std::string_view key, const SettingValue& v, mq::Delivery& out) {
  std::optional<mq::Delivery> d = v.is_list ? std::nullopt : mq::ParseDelivery(v.text);
  if (!d) return CannotParse(key, v, "delivery mode (\"at-most-once\" or \"at-least-once\")");
  out = *d;
  return {};
}

// An optional member is set only when its key has a value.
template <typename T>
base::Status Read(std::string_view key, const SettingValue& v, std::optional<T>& out) {
  // The type of `x` selects the overload, which has to be declared above this template to be
  // found. Parsing into a local keeps `out` unset when the text is refused.
  T x{};
  if (base::Status st = Read(key, v, x); !st.ok()) return st;
  out = x;
  return {};
}

using Apply = base::Status (*)(Config&, std::string_view key, const SettingValue&);

// One configuration key: its built-in default (nullptr: none) and the member it fills.
struct KeySpec {
  std::string_view key;
  // nullptr and "" differ: "" registers the key with an empty value, which lets the environment
  // supply it, while nullptr leaves the key unknown until a flag or the file names it.
  const char* def;
  // A plain function pointer is enough because the lambdas that fill it capture nothing.
  Apply apply;
};

// Pastes the member path into a lambda, so nested members such as Driver.ID work, and overload
// resolution on the member's type picks the Read. A member of a new type needs its own Read
// overload above before it can have a row in the table.
#define GBT_KEY(key, def, member) \
  KeySpec { key, def, [](Config& c, std::string_view k, const SettingValue& v) { return Read(k, v, c.member); } }

// Every key of the configuration record, in record order.
const KeySpec kKeys[] = {
    GBT_KEY("serviceId", nullptr, ServiceID),
    GBT_KEY("groupId", nullptr, GroupID),
    GBT_KEY("project", nullptr, Project),
    GBT_KEY("driver.id", nullptr, Driver.ID),
    GBT_KEY("driver.name", nullptr, Driver.Name),
    GBT_KEY("driverGrpc.host", "driver", DriverGrpc.Host),
    GBT_KEY("driverGrpc.port", "9224", DriverGrpc.Port),
    GBT_KEY("driverGrpc.health.requestTime", "10s", DriverGrpc.Health.RequestTime),
    GBT_KEY("driverGrpc.health.retry", "3", DriverGrpc.Health.Retry),
    GBT_KEY("driverGrpc.waitTime", "5s", DriverGrpc.WaitTime),
    GBT_KEY("driverGrpc.timeout", "600s", DriverGrpc.Timeout),
    GBT_KEY("driverGrpc.limit", "100", DriverGrpc.Limit),
    GBT_KEY("driverGrpc.callTimeout", "10s", DriverGrpc.CallTimeout),
    GBT_KEY("driverGrpc.tls.enable", "false", DriverGrpc.TLS.Enable),
    GBT_KEY("driverGrpc.tls.caFile", "", DriverGrpc.TLS.CAFile),
    GBT_KEY("driverGrpc.tls.certFile", "", DriverGrpc.TLS.CertFile),
    GBT_KEY("driverGrpc.tls.keyFile", "", DriverGrpc.TLS.KeyFile),
    GBT_KEY("driverGrpc.tls.verifyHostname", "true", DriverGrpc.TLS.VerifyHostname),
    GBT_KEY("log.level", "4", Log.Level),
    GBT_KEY("log.format", "json", Log.Format),
    GBT_KEY("log.output", "stdout", Log.Output),
    GBT_KEY("log.outputFile", "", Log.OutputFile),
    GBT_KEY("log.maxAge", "0", Log.MaxAge),
    GBT_KEY("log.rotationTime", "0", Log.RotationTime),
    GBT_KEY("log.rotationSize", "0", Log.RotationSize),
    GBT_KEY("log.rotationCount", "0", Log.RotationCount),
    GBT_KEY("mq.type", "mqtt", MQ.Type),
    GBT_KEY("mq.timeout", "60s", MQ.Timeout),
    GBT_KEY("mq.delivery", "at-most-once", MQ.Delivery),
    GBT_KEY("mq.mqtt.host", "mqtt", MQ.MQTT.Host),
    GBT_KEY("mq.mqtt.port", "1883", MQ.MQTT.Port),
    GBT_KEY("mq.mqtt.username", "admin", MQ.MQTT.Username),
    GBT_KEY("mq.mqtt.password", "", MQ.MQTT.Password),  // a secret: only from settings
    GBT_KEY("mq.mqtt.passwordFile", "", MQ.MQTT.PasswordFile),
    GBT_KEY("mq.mqtt.keepAlive", "60", MQ.MQTT.KeepAlive),
    GBT_KEY("mq.mqtt.connectTimeout", "20", MQ.MQTT.ConnectTimeout),
    GBT_KEY("mq.mqtt.protocolVersion", "4", MQ.MQTT.ProtocolVersion),
    GBT_KEY("mq.mqtt.tls.enable", "false", MQ.MQTT.TLS.Enable),
    GBT_KEY("mq.mqtt.tls.caFile", "", MQ.MQTT.TLS.CAFile),
    GBT_KEY("mq.mqtt.tls.certFile", "", MQ.MQTT.TLS.CertFile),
    GBT_KEY("mq.mqtt.tls.keyFile", "", MQ.MQTT.TLS.KeyFile),
    GBT_KEY("mq.mqtt.tls.verifyHostname", "true", MQ.MQTT.TLS.VerifyHostname),
    GBT_KEY("mq.rabbit.host", "rabbit", MQ.Rabbit.Host),
    GBT_KEY("mq.rabbit.port", "5672", MQ.Rabbit.Port),
    GBT_KEY("mq.rabbit.username", "admin", MQ.Rabbit.Username),
    GBT_KEY("mq.rabbit.password", "", MQ.Rabbit.Password),  // a secret: only from settings
    GBT_KEY("mq.rabbit.passwordFile", "", MQ.Rabbit.PasswordFile),
    GBT_KEY("mq.rabbit.vHost", "", MQ.Rabbit.VHost),
    GBT_KEY("mq.rabbit.exchange", "", MQ.Rabbit.Exchange),
    GBT_KEY("mq.rabbit.queue", "", MQ.Rabbit.Queue),
    GBT_KEY("mq.rabbit.tls.enable", "false", MQ.Rabbit.TLS.Enable),
    GBT_KEY("mq.rabbit.tls.caFile", "", MQ.Rabbit.TLS.CAFile),
    GBT_KEY("mq.rabbit.tls.certFile", "", MQ.Rabbit.TLS.CertFile),
    GBT_KEY("mq.rabbit.tls.keyFile", "", MQ.Rabbit.TLS.KeyFile),
    GBT_KEY("mq.rabbit.tls.verifyHostname", "true", MQ.Rabbit.TLS.VerifyHostname),
    GBT_KEY("mq.kafka.brokers", "kafka:9092", MQ.Kafka.Brokers),
    GBT_KEY("mq.kafka.version", "", MQ.Kafka.Version),
    GBT_KEY("mq.kafka.groupID", "", MQ.Kafka.GroupID),
    GBT_KEY("mq.kafka.clientID", "", MQ.Kafka.ClientID),
    GBT_KEY("mq.kafka.maxOpenRequests", "0", MQ.Kafka.MaxOpenRequests),
    GBT_KEY("mq.kafka.balancer", "", MQ.Kafka.Balancer),
    GBT_KEY("mq.kafka.partition", nullptr, MQ.Kafka.Partition),
    GBT_KEY("mq.kafka.autoCommit", nullptr, MQ.Kafka.AutoCommit),
    GBT_KEY("mq.kafka.securityProtocol", "", MQ.Kafka.SecurityProtocol),
    GBT_KEY("mq.kafka.tls.enable", "false", MQ.Kafka.TLS.Enable),
    GBT_KEY("mq.kafka.tls.caFile", "", MQ.Kafka.TLS.CAFile),
    GBT_KEY("mq.kafka.tls.certFile", "", MQ.Kafka.TLS.CertFile),
    GBT_KEY("mq.kafka.tls.keyFile", "", MQ.Kafka.TLS.KeyFile),
    GBT_KEY("mq.kafka.tls.verifyHostname", "true", MQ.Kafka.TLS.VerifyHostname),
    GBT_KEY("mq.kafka.sasl.mechanism", "", MQ.Kafka.SASL.Mechanism),
    GBT_KEY("mq.kafka.sasl.username", "", MQ.Kafka.SASL.Username),
    GBT_KEY("mq.kafka.sasl.password", "", MQ.Kafka.SASL.Password),  // a secret: only from settings
    GBT_KEY("mq.kafka.sasl.passwordFile", "", MQ.Kafka.SASL.PasswordFile),
    GBT_KEY("pprof.enable", "false", Pprof.Enable),
    GBT_KEY("pprof.host", "", Pprof.Host),
    GBT_KEY("pprof.port", "", Pprof.Port),
    GBT_KEY("pprof.token", "", Pprof.Token),  // a secret: only from settings
    GBT_KEY("server.shutdownTimeout", "5s", ShutdownTimeout),
    GBT_KEY("server.firstFrameTimeout", "60s", FirstFrameTimeout),
    GBT_KEY("server.maxConnections", "0", MaxConnections),
    GBT_KEY("server.offlineAfter", "0s", OfflineAfter),
};

#undef GBT_KEY

// Guards the pointer below, not the settings it points to; it is held just long enough to copy or
// replace the pointer.
std::mutex g_settings_mu;
// Null until InitConfig has succeeded. Readers take their own shared_ptr copy, which keeps the
// settings alive after the lock is released.
std::shared_ptr<const Settings> g_settings;

// The mask has a fixed length, so it does not give away the length of the secret; an empty secret
// stays empty, so the printed record still shows whether one is set.
std::string Masked(const std::string& secret) { return secret.empty() ? "" : "******"; }

// A secret that may come from a file instead: the transport that uses it, the key naming the file, the
// member holding the file's path and the member it fills.
struct SecretFile {
  std::string_view transport;  // mq.type in upper case
  // Used in the error text, so the line names the setting to correct.
  std::string_view key;
  // Returns a reference into the given record, valid as long as that record lives.
  const std::string& (*path)(const Config&);
  std::string& (*secret)(Config&);
};

// The transport names differ, so at most one entry applies to a given mq.type. A new transport
// with a password file needs a row here, with its name in upper case.
const SecretFile kSecretFiles[] = {
    {"MQTT", "mq.mqtt.passwordFile", [](const Config& c) -> const std::string& { return c.MQ.MQTT.PasswordFile; },
     [](Config& c) -> std::string& { return c.MQ.MQTT.Password; }},
    {"RABBIT", "mq.rabbit.passwordFile",
     [](const Config& c) -> const std::string& { return c.MQ.Rabbit.PasswordFile; },
     [](Config& c) -> std::string& { return c.MQ.Rabbit.Password; }},
    {"KAFKA", "mq.kafka.sasl.passwordFile",
     [](const Config& c) -> const std::string& { return c.MQ.Kafka.SASL.PasswordFile; },
     [](Config& c) -> std::string& { return c.MQ.Kafka.SASL.Password; }},
};

// Reads the password files of the transport the process uses into their passwords: a file named wins over
// the password given as text; one newline at its end is not part of the password. Container and systemd
// secrets arrive as such files. Error "读取密码文件错误: <key>=<path>. <reason>", never the content.
base::Status ReadSecretFiles(Config& c) {
  // Makes the match independent of letter case: "rabbit" and "Rabbit" both select the RABBIT
  // entry.
  const std::string type = base::ToUpperASCII(c.MQ.Type);
  for (const SecretFile& f : kSecretFiles) {
    const std::string& path = f.path(c);
    // Skipping the other transports means that a missing file named for an unused one does not
    // stop the start. An empty path keeps the password given as text.
    if (f.transport != type || path.empty()) continue;
    base::Result<std::string> text = tls::ReadFile(path);
    if (!text) return base::Errorf("读取密码文件错误: {}={}. {}", f.key, path, text.error().message());
    std::string secret = *std::move(text);
    // One newline is removed, not all trailing white space: "s3cret\n\n" becomes "s3cret\n", and
    // "\r\n" leaves the "\r". The emptiness check comes first because back() on an empty string is
    // undefined.
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    f.secret(c) = std::move(secret);
  }
  return base::Status::Ok();
}

// Shows an unset optional as "<nil>", which keeps it apart from a set 0 or false.
template <typename T>
std::string Opt(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "<nil>";
}

}  // namespace

// Keys without a default are left out on purpose of the loop's test: FillConfig then sees them as
// unknown unless a flag or the file names them.
void RegisterDefaults(Settings& s) {
  for (const KeySpec& k : kKeys) {
    if (k.def != nullptr) s.SetDefault(k.key, SettingValue::Text(k.def));
  }
}

// Applies the table in its order and returns the first error, so with two bad values the one whose
// key stands earlier in the table is reported. The partly filled record is dropped with it. Text
// values of all sources pass through the same parsers, the built-in defaults included.
base::Result<Config> FillConfig(const Settings& s) {
  Config c;
  // Start from an empty record: members without a known key stay zero, as the sources leave them.
  c.MQ = mq::Settings{};
  // Empties the list whatever mq::Settings starts it with, so the brokers come from their key
  // alone.
  c.MQ.Kafka.Brokers.clear();
  for (const KeySpec& k : kKeys) {
    // This test keeps out a key that just the environment names: with DRIVER.ID set and no
    // driver.id in the file, Driver.ID stays empty.
    if (!s.Known(k.key)) continue;
    std::optional<SettingValue> v = s.Get(k.key);
    if (!v) continue;
    if (base::Status st = k.apply(c, k.key, *v); !st.ok()) return st;
  }
  return c;
}

// Has no effect on the process-wide state and does not exit, so it can be called repeatedly with
// made-up arguments. `config` and `settings` are filled on full success; after a failure they hold
// their initial values, and callers must look at exit_status first.
LoadResult LoadConfig(std::string_view program, const std::vector<std::string>& args, EnvLookup env) {
  LoadResult out;
  base::Result<Flags> flags = ParseFlags(args);
  if (!flags) {
    // A request for help arrives here as an error as well and gets the same status and usage text
    // as an unknown flag.
    out.exit_status = 2;
    out.error = flags.error().message() + "\n" + Usage(program);
    return out;
  }
  auto settings = std::make_shared<Settings>(std::move(env));
  RegisterDefaults(*settings);
  for (const FlagSpec& f : kFlags) {
    if (f.name == "config") continue;  // names the file's folder, not a key
    // Registering the flag's default makes its key known even when the flag is absent, which is
    // how PROJECT in the environment can take effect without a project entry in the file.
    settings->SetFlagDefault(f.name, std::string(f.default_value));
    // A flag given on the command line is recorded apart from its default because the two rank
    // differently: the given value beats the environment, the default yields to it.
    if (auto it = flags->given.find(std::string(f.name)); it != flags->given.end()) {
      settings->SetFlag(f.name, it->second);
    }
  }
  // The folder comes from a flag, so the flags must be parsed before this. It must precede
  // FillConfig, which would otherwise miss the file's values.
  if (base::Status st = settings->ReadConfigFile(flags->Value("config")); !st.ok()) {
    out.exit_status = 1;
    out.error = "读取配置错误, " + st.message();
    return out;
  }
  base::Result<Config> cfg = FillConfig(*settings);
  if (!cfg) {
    out.exit_status = 1;
    out.error = "配置解析错误: " + cfg.error().message();
    return out;
  }
  // Needs the filled record, since the transport and the file paths are members of it, and
  // replaces the text password there.
  if (base::Status st = ReadSecretFiles(*cfg); !st.ok()) {
    out.exit_status = 1;
    out.error = st.message();
    return out;
  }
  if (base::Status st = CheckTLSFiles(*cfg); !st.ok()) {
    out.exit_status = 1;
    out.error = st.message();
    return out;
  }
  out.config = *std::move(cfg);
  out.settings = std::move(settings);
  return out;
}

// The manager link is checked first, so its error hides one in the broker's files. A mq.type that
// matches none of the three transports passes with just the manager link checked.
base::Status CheckTLSFiles(const Config& c) {
  const DriverGrpcConfig& g = c.DriverGrpc;
  if (base::Status st = tls::CheckFiles(g.TLS, "driverGrpc", fmt::format("{}:{}", g.Host, g.Port)); !st.ok()) {
    return st;
  }
  const std::string type = base::ToUpperASCII(c.MQ.Type);
  if (type == "MQTT") {
    const auto& m = c.MQ.MQTT;
    return tls::CheckFiles(m.TLS, "mq.mqtt", fmt::format("{}:{}", m.Host, m.Port));
  }
  if (type == "RABBIT") {
    const auto& r = c.MQ.Rabbit;
    return tls::CheckFiles(r.TLS, "mq.rabbit", fmt::format("{}:{}", r.Host, r.Port));
  }
  if (type == "KAFKA") {
    const auto& k = c.MQ.Kafka;
    // The switch is changed on a copy: the check must treat the link as using TLS while the record
    // keeps the configured Enable. With enable false and protocol "sasl_ssl", the files are still
    // checked.
    tls::Config t = k.TLS;
    const std::string protocol = base::ToUpperASCII(k.SecurityProtocol);
    t.Enable = t.Enable || protocol == "SSL" || protocol == "SASL_SSL";  // the protocol asks for TLS too
    // All brokers share one TLS setup, so the address in an error is the whole list, such as
    // "k1:9093,k2:9093".
    return tls::CheckFiles(t, "mq.kafka", fmt::format("{}", fmt::join(k.Brokers, ",")));
  }
  return base::Status::Ok();
}

// Needs no configuration, so it can report the failure to load one.
void LogStartupLine(std::string_view message) {
  base::CivilTime t = base::ToLocalCivil(base::SystemClock().Now());
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", t.year, t.month, t.day, t.hour,
                                 t.minute, t.second, message);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void InitConfig(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  LoadResult r = LoadConfig(argc > 0 ? argv[0] : "driver", args, ProcessEnv());
  if (r.exit_status != 0) {
    // Status 1 gets the time-stamped line; status 2 carries the several-line usage text, which is
    // written without a time.
    if (r.exit_status == 1) {
      LogStartupLine(r.error);
    } else {
      std::fputs(r.error.c_str(), stderr);
      std::fflush(stderr);
    }
    std::exit(r.exit_status);
  }
  // This copy is made outside the lock: readers of Cfg rely on InitConfig having run before them,
  // not on the mutex.
  Cfg = r.config;
  std::lock_guard<std::mutex> lock(g_settings_mu);
  g_settings = r.settings;
}

// Reads the key from the settings at each call because it has no row in the table. The whole text
// must be a number that fits 16 bits: "8001" gives 8001, while "65536", "80a" and "+80" give 0. A
// configured "0" looks the same as an unset key.
uint16_t ServerPort() {
  std::shared_ptr<const Settings> s;
  {
    // The scope ends the lock before the lookup and the parsing.
    std::lock_guard<std::mutex> lock(g_settings_mu);
    s = g_settings;
  }
  if (!s) return 0;
  std::optional<SettingValue> v = s->Get("server.port");
  if (!v || v->is_list) return 0;
  uint16_t port = 0;
  auto r = std::from_chars(v->text.data(), v->text.data() + v->text.size(), port);
  return r.ec == std::errc() && r.ptr == v->text.data() + v->text.size() ? port : 0;
}

// Doubled braces in the format string print as single ones. The files appear by path, not by
// content.
std::string FormatTLS(const tls::Config& t) {
  return fmt::format("{{Enable:{} CAFile:{} CertFile:{} KeyFile:{} VerifyHostname:{}}}", t.Enable, t.CAFile,
                     t.CertFile, t.KeyFile, t.VerifyHostname);
}

// Durations are printed in FormatDuration's form, which can differ from the configured text:
// "600s" appears as 10m0s.
std::string FormatDriverGrpc(const DriverGrpcConfig& g) {
  return fmt::format(
      "{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{} CallTimeout:{} TLS:{}}}",
      g.Host, g.Port, FormatDuration(g.Health.RequestTime), g.Health.Retry, FormatDuration(g.WaitTime),
      FormatDuration(g.Timeout), g.Limit, FormatDuration(g.CallTimeout), FormatTLS(g.TLS));
}

// Arguments are matched to placeholders by position, so a new member needs both at the same place;
// swapping two strings would still compile and print values under the wrong names. A new secret
// has to go through Masked here, since this text is also what formatting a Config with fmt
// produces.
std::string FormatConfig(const Config& c) {
  const auto& l = c.Log;
  const auto& m = c.MQ;
  return fmt::format(
      "{{ServiceID:{} GroupID:{} Project:{} Driver:{{ID:{} Name:{}}} "
      "DriverGrpc:{} "
      "Log:{{Level:{} Format:{} Output:{} OutputFile:{} MaxAge:{} RotationTime:{} RotationSize:{} RotationCount:{} "
      "Syslog:{{ServiceName:{} ProjectId:{}}}}} "
      "MQ:{{Type:{} Timeout:{} Delivery:{} MQTT:{{Host:{} Port:{} Username:{} Password:{} PasswordFile:{} KeepAlive:{} "
      "ConnectTimeout:{} ProtocolVersion:{} TLS:{}}} Rabbit:{{Host:{} Port:{} Username:{} Password:{} PasswordFile:{} "
      "VHost:{} Exchange:{} Queue:{} TLS:{}}} "
      "Kafka:{{Brokers:[{}] Version:{} GroupID:{} ClientID:{} MaxOpenRequests:{} Balancer:{} Partition:{} "
      "AutoCommit:{} SecurityProtocol:{} TLS:{} SASL:{{Mechanism:{} Username:{} Password:{} PasswordFile:{}}}}}}} "
      "Pprof:{{Enable:{} Host:{} Port:{} Token:{}}} ShutdownTimeout:{}}}",
      c.ServiceID, c.GroupID.Load(), c.Project, c.Driver.ID, c.Driver.Name, FormatDriverGrpc(c.DriverGrpc), l.Level, l.Format, l.Output, l.OutputFile, l.MaxAge, l.RotationTime, l.RotationSize, l.RotationCount,
      l.Syslog.ServiceName, l.Syslog.ProjectId, m.Type, FormatDuration(m.Timeout), mq::DeliveryName(m.Delivery), m.MQTT.Host, m.MQTT.Port,
      m.MQTT.Username, Masked(m.MQTT.Password), m.MQTT.PasswordFile, m.MQTT.KeepAlive, m.MQTT.ConnectTimeout, m.MQTT.ProtocolVersion,
      FormatTLS(m.MQTT.TLS), m.Rabbit.Host, m.Rabbit.Port, m.Rabbit.Username, Masked(m.Rabbit.Password),
      m.Rabbit.PasswordFile, m.Rabbit.VHost, m.Rabbit.Exchange, m.Rabbit.Queue, FormatTLS(m.Rabbit.TLS), fmt::join(m.Kafka.Brokers, " "),
      m.Kafka.Version, m.Kafka.GroupID, m.Kafka.ClientID, m.Kafka.MaxOpenRequests, m.Kafka.Balancer,
      Opt(m.Kafka.Partition), Opt(m.Kafka.AutoCommit), m.Kafka.SecurityProtocol, FormatTLS(m.Kafka.TLS),
      m.Kafka.SASL.Mechanism, m.Kafka.SASL.Username, Masked(m.Kafka.SASL.Password), m.Kafka.SASL.PasswordFile,
      c.Pprof.Enable,
      c.Pprof.Host, c.Pprof.Port, Masked(c.Pprof.Token), FormatDuration(c.ShutdownTimeout));
}

}  // namespace driver
