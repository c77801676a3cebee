/*
 * Exercises configuration loading through its public functions, with real files in a directory
 * made anew for each test. Most tests write a YAML file, call LoadConfig with chosen arguments and
 * a fake environment, and compare one member or the complete error text, often over a table of
 * cases. Two tests call InitConfig instead: one in child processes, to see the exit code and
 * standard error, the other in this process, to see the global record filled. Expected texts are
 * spelled out in full, so a change of wording in the loader has to be made here too.
 */
#include "runtime/driver/config.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "runtime/driver/flags.h"
#include "test/fakes/test_certs.h"

namespace driver {
namespace {

namespace fs = std::filesystem;

// The directory carries the name of the running test, so tests of this fixture do not see one
// another's files.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name comes from the test that is running, so it has to be asked for here rather than
    // when the program starts.
    dir_ = fs::path(::testing::TempDir()) /
           ("config_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted earlier run may have left; a stale config.yaml would otherwise be
    // read by a test that expects none.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the file when it exists. The stream is a temporary that closes at the end of the
  // statement, so the text is on disk before the caller goes on to load it.
  void WriteFile(const std::string& text, const std::string& name = "config.yaml") {
    std::ofstream(dir_ / name) << text;
  }

  // The returned function holds its own copy of the map and can outlive the argument. A name not
  // in the map gives nullopt, while one mapped to "" gives an empty text, so treating an empty
  // variable as unset is left to the code under test.
  EnvLookup Env(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  // Adds the test's directory as the config folder and passes the fake environment, so variables
  // of the machine running the tests have no influence.
  LoadResult Load(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.push_back("--config=" + dir_.string());
    return LoadConfig("driver", args, Env(std::move(env)));
  }

  fs::path dir_;
};

// All cases share one file, and each changes just the flags or the environment, so the winning
// source shows in a single value. The order proved is flag, environment, file, default.
TEST_F(ConfigTest, SourcesTakePrecedenceInOrder) {
  const std::string file =
      "serviceId: s-file\nlog:\n  level: 4\ndriverGrpc:\n  waitTime: 1m30s\n  timeout: 5\n"
      "mq:\n  kafka:\n    brokers: [k1:1]\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Turns the member of interest into text, which lets one table cover strings, numbers, lists
    // and durations.
    std::function<std::string(const Config&)> get;
    std::string want;
  };
  auto service = [](const Config& c) { return c.ServiceID; };
  // Variable names are the keys in upper case with their dots kept. Durations are compared as
  // nanosecond counts: 1m30s is 90 s, or 90000000000, and 1.5s is 1500000000, while the bare 5 of
  // the file stays 5. The cases for driver.id and the Kafka partition rest on those keys having no
  // default and being absent from this file, so the variable alone does not bring them in.
  const std::vector<Case> cases = {
      {"flag over env", {"--serviceId=s-flag"}, {{"SERVICEID", "s-env"}}, service, "s-flag"},
      {"env over file", {}, {{"SERVICEID", "s-env"}}, service, "s-env"},
      {"file", {}, {}, service, "s-file"},
      {"empty env counts as unset", {}, {{"SERVICEID", ""}}, service, "s-file"},
      {"env level over file level", {}, {{"LOG.LEVEL", "5"}}, [](const Config& c) { return std::to_string(c.Log.Level); },
       "5"},
      {"project defaults to the flag default", {}, {}, [](const Config& c) { return c.Project; }, "default"},
      {"project from env", {}, {{"PROJECT", "p-env"}}, [](const Config& c) { return c.Project; }, "p-env"},
      {"brokers split at commas", {}, {{"MQ.KAFKA.BROKERS", "a:1,b:2"}},
       [](const Config& c) { return fmt::format("{}", fmt::join(c.MQ.Kafka.Brokers, "|")); }, "a:1|b:2"},
      {"brokers from the file list", {}, {}, [](const Config& c) { return fmt::format("{}", fmt::join(c.MQ.Kafka.Brokers, "|")); },
       "k1:1"},
      {"built-in default", {}, {}, [](const Config& c) { return std::to_string(c.DriverGrpc.Port); }, "9224"},
      {"env over built-in default", {}, {{"DRIVERGRPC.PORT", "1"}},
       [](const Config& c) { return std::to_string(c.DriverGrpc.Port); }, "1"},
      {"key known only to the env is not used", {}, {{"DRIVER.ID", "d-env"}}, [](const Config& c) { return c.Driver.ID; },
       ""},
      {"duration combination", {}, {}, [](const Config& c) { return std::to_string(c.DriverGrpc.WaitTime.count()); },
       "90000000000"},
      {"bare number is nanoseconds", {}, {}, [](const Config& c) { return std::to_string(c.DriverGrpc.Timeout.count()); },
       "5"},
      {"default duration", {}, {}, [](const Config& c) { return std::to_string(c.MQ.Timeout.count()); }, "60000000000"},
      {"call timeout default", {}, {}, [](const Config& c) { return std::to_string(c.DriverGrpc.CallTimeout.count()); },
       "10000000000"},
      {"call timeout from env", {}, {{"DRIVERGRPC.CALLTIMEOUT", "1.5s"}},
       [](const Config& c) { return std::to_string(c.DriverGrpc.CallTimeout.count()); }, "1500000000"},
      {"group from flag", {"--groupId", "g1"}, {}, [](const Config& c) { return c.GroupID.Load(); }, "g1"},
      {"unset optional stays unset", {}, {{"MQ.KAFKA.PARTITION", "3"}},
       [](const Config& c) { return c.MQ.Kafka.Partition ? "set" : "unset"; }, "unset"},
  };
  // Written once before the loop, as no case alters it.
  WriteFile(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = Load(c.args, c.env);
    // The fatal form is needed because the record of a failed load is not filled, and reading it
    // would report a misleading mismatch.
    ASSERT_EQ(r.exit_status, 0) << r.error;
    EXPECT_EQ(c.get(r.config), c.want);
  }
}

// The counterpart of the cases above in which a variable is ignored: here the file names
// driver.name and the Kafka partition, so the environment may override them. driver.id has no
// variable and keeps the file's d1.
TEST_F(ConfigTest, FileKeysIgnoreLetterCaseAndEnvReachesFileKeys) {
  WriteFile("DriverGRPC:\n  PORT: 7\nDriver:\n  ID: d1\n  name: n1\nmq:\n  kafka:\n    partition: 2\n");
  LoadResult r = Load({}, {{"DRIVER.NAME", "n-env"}, {"MQ.KAFKA.PARTITION", "4"}});
  ASSERT_EQ(r.exit_status, 0) << r.error;
  EXPECT_EQ(r.config.DriverGrpc.Port, 7);
  EXPECT_EQ(r.config.Driver.ID, "d1");
  EXPECT_EQ(r.config.Driver.Name, "n-env");
  // Comparing the optional with 4 also fails when it is unset, so no separate check is needed.
  EXPECT_EQ(r.config.MQ.Kafka.Partition, 4);
}

// Stores the file's own name in the project value, which proves that this very file was read and
// not just that loading succeeded.
TEST_F(ConfigTest, AcceptsTheOtherFileNames) {
  for (const char* name : {"config.yml", "config"}) {
    SCOPED_TRACE(name);
    // Without the reset, config.yml from the first turn would still be there in the second and
    // could be the file that is found.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteFile("project: p-" + std::string(name) + "\n", name);
    LoadResult r = Load({});
    ASSERT_EQ(r.exit_status, 0) << r.error;
    EXPECT_EQ(r.config.Project, "p-" + std::string(name));
  }
}

// Covers each stage that can fail before the files of secrets and certificates: flags with status
// 2, finding and parsing the file, and converting values with status 1.
TEST_F(ConfigTest, FailuresGiveTheirStatusAndText) {
  struct Case {
    std::string name;
    std::string file;  // empty: no file
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string error;
  };
  // The file "x: 1" holds one key the record does not use; it satisfies the search for a file so
  // that the failure comes from the flag or variable under test. Errors name the key in the
  // table's spelling, driverGrpc.port, even when the value came from the variable DRIVERGRPC.PORT.
  const std::vector<Case> cases = {
      {"missing file", "", {}, {}, 1, "读取配置错误, Config File \"config\" Not Found in \"[" + dir_.string() + "]\""},
      {"bad duration", "driverGrpc:\n  waitTime: soon\n", {}, {}, 1,
       "配置解析错误: 'driverGrpc.waitTime' time: invalid duration \"soon\""},
      {"text for a number", "x: 1\n", {}, {{"DRIVERGRPC.PORT", "abc"}}, 1,
       "配置解析错误: 'driverGrpc.port' cannot parse \"abc\" as int"},
      {"negative unsigned", "log:\n  level: -1\n", {}, {}, 1, "配置解析错误: 'log.level' cannot parse \"-1\" as uint"},
      {"bad bool", "pprof:\n  enable: maybe\n", {}, {}, 1, "配置解析错误: 'pprof.enable' cannot parse \"maybe\" as bool"},
      {"unknown delivery mode", "mq:\n  delivery: exactly-once\n", {}, {}, 1,
       "配置解析错误: 'mq.delivery' cannot parse \"exactly-once\" as delivery mode (\"at-most-once\" or \"at-least-once\")"},
      {"unknown flag", "x: 1\n", {"--bad=1"}, {}, 2, "unknown flag: --bad\n" + Usage("driver")},
      {"help", "x: 1\n", {"--help"}, {}, 2, "help requested\n" + Usage("driver")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty directory, so a case without a file does not pick up that of
    // an earlier one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!c.file.empty()) WriteFile(c.file);
    LoadResult r = Load(c.args, c.env);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.error, c.error);
  }
  // The bracket is left open to make the YAML invalid.
  WriteFile("a: [1\n");
  LoadResult bad = Load({});
  EXPECT_EQ(bad.exit_status, 1);
  // rfind with position 0 tests for a prefix. The rest of the message is the parser's own
  // description and is not fixed here.
  EXPECT_EQ(bad.error.rfind("读取配置错误, While parsing config: ", 0), 0u) << bad.error;
}

// Keeps the file in etc and the built-in defaults in step: a value changed in one place and not in
// the other makes the final comparison differ, apart from the exceptions evened out below.
TEST_F(ConfigTest, ShippedFileHoldsTheDefaults) {
  // Found relative to this source file, so the result does not depend on the working directory,
  // but the source tree must be present when the test runs.
  fs::path etc = fs::path(__FILE__).parent_path() / ".." / ".." / "etc";
  LoadResult shipped = LoadConfig("driver", {"--config=" + etc.string()}, Env({}));
  ASSERT_EQ(shipped.exit_status, 0) << shipped.error;
  // An empty mapping satisfies the search for a file and sets nothing, which leaves the defaults.
  WriteFile("{}\n");
  LoadResult defaults = Load({});
  ASSERT_EQ(defaults.exit_status, 0) << defaults.error;
  // Except the broker passwords: secrets have no built-in value, the shipped file sets them.
  EXPECT_EQ(defaults.config.MQ.MQTT.Password, "");
  EXPECT_EQ(defaults.config.MQ.Rabbit.Password, "");
  // Just the presence of the passwords is checked, so their values can change without touching
  // this test.
  EXPECT_FALSE(shipped.config.MQ.MQTT.Password.empty());
  EXPECT_FALSE(shipped.config.MQ.Rabbit.Password.empty());
  // Even masked they would make a difference, since a set password prints as asterisks and an
  // empty one as nothing.
  shipped.config.MQ.MQTT.Password.clear();
  shipped.config.MQ.Rabbit.Password.clear();
  // And the delivery mode: the built-in default is the cheaper one, the shipped file asks for the safer.
  EXPECT_EQ(defaults.config.MQ.Delivery, mq::Delivery::kAtMostOnce);
  EXPECT_EQ(shipped.config.MQ.Delivery, mq::Delivery::kAtLeastOnce);
  // Evens out the difference just asserted, so that it does not show up again in the comparison of
  // the whole record.
  shipped.config.MQ.Delivery = mq::Delivery::kAtMostOnce;
  // Comparing the printed form names the differing member on failure and needs no equality
  // operator for the record. It covers what FormatConfig prints, with durations in their
  // normalized form.
  EXPECT_EQ(FormatConfig(shipped.config), FormatConfig(defaults.config));
}

TEST_F(ConfigTest, PrintedRecordMasksPasswords) {
  // The four values share the word "secret", which appears in no printed member name, so one
  // search finds any of them that leaks.
  WriteFile("mq:\n  mqtt:\n    password: secret-1\n  rabbit:\n    password: secret-2\n"
            "  kafka:\n    sasl:\n      mechanism: PLAIN\n      password: secret-3\n"
            "pprof:\n  token: secret-4\n");
  LoadResult r = Load({"--serviceId=s1"});
  ASSERT_EQ(r.exit_status, 0) << r.error;
  // Goes through the fmt formatter of Config rather than calling FormatConfig, which checks the
  // path a log statement would take.
  std::string text = fmt::format("{}", r.config);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("MQTT:{Host:mqtt Port:1883 Username:admin Password:****** PasswordFile: KeepAlive:60"),
            std::string::npos)
      << text;
  // The timeout default of "600s" is expected as 10m0s because durations are printed in normalized
  // form. Empty members keep their names, as in "GroupID: ".
  EXPECT_NE(text.find("{ServiceID:s1 GroupID: Project:default Driver:{ID: Name:} DriverGrpc:{Host:driver Port:9224 "
                      "Health:{RequestTime:10s Retry:3} WaitTime:5s Timeout:10m0s Limit:100 CallTimeout:10s "
                      "TLS:{Enable:false CAFile: CertFile: KeyFile: VerifyHostname:true}}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("SASL:{Mechanism:PLAIN Username: Password:****** PasswordFile:}"), std::string::npos) << text;
  EXPECT_NE(text.find("Pprof:{Enable:false Host: Port: Token:******}"), std::string::npos) << text;
}

// Each broker password may come from a file (a container or systemd secret) of the transport in use: a
// named file wins over the password given as text, one newline at its end is not part of the password,
// and a file that cannot be read ends the start with status 1 and a line naming the key and the file.
TEST_F(ConfigTest, PasswordsMayComeFromFiles) {
  // Writes a file beside config.yaml and returns its path. Binary mode keeps line endings as
  // given, which matters because the cases differ in nothing but their trailing characters.
  auto secret = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  };
  const std::string plain = secret("plain", "s3cret");
  const std::string newline = secret("newline", "s3cret\n");
  const std::string two = secret("two", "s3cret\n\n");
  // Ends in a space and "\r\n": just the "\n" is dropped, so the expected password keeps both
  // spaces and the "\r".
  const std::string spaced = secret("spaced", " s3 cret \r\n");
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    std::string name, yaml;
    std::map<std::string, std::string> env;
    std::function<std::string(const Config&)> get;
    std::string want;   // the password read
    std::string error;  // not empty: the start ends with it
  };
  auto mqtt = [](const Config& c) { return c.MQ.MQTT.Password; };
  auto rabbit = [](const Config& c) { return c.MQ.Rabbit.Password; };
  auto kafka = [](const Config& c) { return c.MQ.Kafka.SASL.Password; };
  // Cases without a type use the default transport, mqtt. That is why a missing RabbitMQ file
  // named there goes unnoticed, while the same file with type rabbit ends the start. The type is
  // written in differing letter case on purpose. In the last case the path names a directory,
  // which fails while being read and so gives another reason than a missing file.
  const std::vector<Case> cases = {
      {"file without newline", "mq:\n  mqtt:\n    passwordFile: " + plain + "\n", {}, mqtt, "s3cret", ""},
      {"one newline dropped", "mq:\n  mqtt:\n    passwordFile: " + newline + "\n", {}, mqtt, "s3cret", ""},
      {"only one newline dropped", "mq:\n  mqtt:\n    passwordFile: " + two + "\n", {}, mqtt, "s3cret\n", ""},
      {"everything else kept", "mq:\n  mqtt:\n    passwordFile: " + spaced + "\n", {}, mqtt, " s3 cret \r", ""},
      {"the file wins over the text", "mq:\n  mqtt:\n    password: text\n    passwordFile: " + plain + "\n", {},
       mqtt, "s3cret", ""},
      {"an empty file name leaves the text", "mq:\n  mqtt:\n    password: text\n    passwordFile: \"\"\n", {}, mqtt,
       "text", ""},
      {"AMQP", "mq:\n  type: rabbit\n  rabbit:\n    password: text\n    passwordFile: " + newline + "\n", {},
       rabbit, "s3cret", ""},
      {"AMQP from the environment", "mq:\n  type: rabbit\n", {{"MQ.RABBIT.PASSWORDFILE", plain}}, rabbit,
       "s3cret", ""},
      {"Kafka SASL", "mq:\n  type: KAFKA\n  kafka:\n    sasl:\n      passwordFile: " + newline + "\n", {}, kafka,
       "s3cret", ""},
      {"another transport's file is not read", "mq:\n  rabbit:\n    passwordFile: " + missing + "\n", {}, rabbit,
       "", ""},
      {"missing file", "mq:\n  mqtt:\n    passwordFile: " + missing + "\n", {}, mqtt, "",
       "读取密码文件错误: mq.mqtt.passwordFile=" + missing + ". No such file or directory"},
      {"missing AMQP file", "mq:\n  type: rabbit\n  rabbit:\n    passwordFile: " + missing + "\n", {}, rabbit, "",
       "读取密码文件错误: mq.rabbit.passwordFile=" + missing + ". No such file or directory"},
      {"a directory", "mq:\n  type: kafka\n  kafka:\n    sasl:\n      passwordFile: " + dir_.string() + "\n", {},
       kafka, "", "读取密码文件错误: mq.kafka.sasl.passwordFile=" + dir_.string() + ". read error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites just config.yaml; the directory must not be cleared between cases, since the
    // secret files made above lie in it.
    WriteFile(c.yaml);
    LoadResult r = Load({}, c.env);
    if (!c.error.empty()) {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.error, c.error);
      // After an expected failure there is no filled record to look at.
      continue;
    }
    ASSERT_EQ(r.exit_status, 0) << r.error;
    EXPECT_EQ(c.get(r.config), c.want);
    if (!c.want.empty()) {
      // The passwords in the files contain "s3" and the file names do not, so a hit would mean
      // that the password itself was printed and not its path.
      EXPECT_EQ(FormatConfig(r.config).find("s3"), std::string::npos);
    }
  }
}

// The certificate, key and CA files of the links the process opens are read at start: a file that cannot
// be used ends the start with status 1 and a line naming the link, its address, the setting and the reason.
TEST_F(ConfigTest, TLSFilesAreCheckedAtStart) {
  const std::string certs = fakes::TestCerts();
  // An empty path would turn each file name below into one at the root and make the cases fail for
  // the wrong reason.
  ASSERT_FALSE(certs.empty());
  auto file = [&](const char* name) { return certs + "/" + name; };
  struct Case {
    std::string name, yaml, error;  // error empty: the start goes on
  };
  // Ends inside the tls block, so a case continues it by adding lines indented by six spaces.
  const std::string mqtt = "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: 8883\n    tls:\n      enable: true\n";
  // The cases fall into three groups: links whose files are not to be read, because TLS is off or
  // the transport is unused; each way a file or a pair of files can be unusable; and the other
  // links, to check the name and address in the message. The securityProtocol case leaves
  // tls.enable out, so its error proves that SASL_SSL alone causes the check. The RabbitMQ case
  // sets no host or port and therefore shows the defaults, rabbit:5672.
  const Case cases[] = {
      {"valid CA and client pair", mqtt + "      caFile: " + file("ca.pem") + "\n      certFile: " +
                                       file("client.pem") + "\n      keyFile: " + file("client.key") + "\n", ""},
      {"TLS off: files not read", "mq:\n  mqtt:\n    tls:\n      caFile: /nope/ca.pem\n", ""},
      {"another transport's TLS is not read",
       "mq:\n  rabbit:\n    tls:\n      enable: true\n      caFile: /nope/ca.pem\n", ""},
      {"missing CA file", mqtt + "      caFile: /nope/ca.pem\n",
       "TLS配置错误: 链路=mq.mqtt,地址=127.0.0.1:8883,caFile=/nope/ca.pem. No such file or directory"},
      {"CA file without a certificate", mqtt + "      caFile: " + file("garbage.pem") + "\n",
       "TLS配置错误: 链路=mq.mqtt,地址=127.0.0.1:8883,caFile=" + file("garbage.pem") + ". no certificate or crl found"},
      {"certificate file without a certificate",
       mqtt + "      certFile: " + file("garbage.pem") + "\n      keyFile: " + file("client.key") + "\n",
       "TLS配置错误: 链路=mq.mqtt,地址=127.0.0.1:8883,certFile=" + file("garbage.pem") + ". no start line"},
      {"key that is not the certificate's",
       mqtt + "      certFile: " + file("client.pem") + "\n      keyFile: " + file("mismatch.key") + "\n",
       "TLS配置错误: 链路=mq.mqtt,地址=127.0.0.1:8883,keyFile=" + file("mismatch.key") + ". key values mismatch"},
      {"unreadable key", mqtt + "      certFile: " + file("client.pem") + "\n      keyFile: /nope/client.key\n",
       "TLS配置错误: 链路=mq.mqtt,地址=127.0.0.1:8883,keyFile=/nope/client.key. No such file or directory"},
      {"certificate without its key", mqtt + "      certFile: " + file("client.pem") + "\n",
       "TLS配置错误: 链路=mq.mqtt,地址=127.0.0.1:8883,keyFile=. a certFile needs its keyFile"},
      {"the manager link", "driverGrpc:\n  host: m1\n  port: 9300\n  tls:\n    enable: true\n    caFile: " +
                               file("garbage.pem") + "\n",
       "TLS配置错误: 链路=driverGrpc,地址=m1:9300,caFile=" + file("garbage.pem") + ". no certificate or crl found"},
      {"the Kafka brokers", "mq:\n  type: kafka\n  kafka:\n    brokers: k1:9093,k2:9093\n    tls:\n"
                            "      enable: true\n      caFile: /nope/ca.pem\n",
       "TLS配置错误: 链路=mq.kafka,地址=k1:9093,k2:9093,caFile=/nope/ca.pem. No such file or directory"},
      {"Kafka's protocol asks for TLS", "mq:\n  type: kafka\n  kafka:\n    brokers: k1:9093\n"
                                         "    securityProtocol: SASL_SSL\n    tls:\n      caFile: /nope/ca.pem\n",
       "TLS配置错误: 链路=mq.kafka,地址=k1:9093,caFile=/nope/ca.pem. No such file or directory"},
      {"AMQP", "mq:\n  type: Rabbit\n  rabbit:\n    tls:\n      enable: true\n      keyFile: " + file("client.key") +
                   "\n",
       "TLS配置错误: 链路=mq.rabbit,地址=rabbit:5672,certFile=. a keyFile needs its certFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the whole configuration, so settings do not carry over from the one
    // before.
    WriteFile(c.yaml);
    LoadResult r = Load({});
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_status, 0) << r.error;
    } else {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.error, c.error);
    }
  }
}

using ConfigDeathTest = ConfigTest;

// Uses the alias of the fixture because GoogleTest runs suites whose names end in DeathTest ahead
// of the others.
TEST_F(ConfigDeathTest, StartUpFailuresEndTheProcess) {
  // In this style the child process starts the test program again and runs this test from its
  // beginning up to the statement under test. The files below must therefore be made before the
  // first EXPECT_EXIT, and the setup has to bear being repeated.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string config = "--config=" + dir_.string();
  // InitConfig takes the arguments as main gets them, so the program name comes first; it also
  // appears in the usage text.
  std::vector<std::string> missing = {"driver", config};
  std::vector<std::string> bad_flag = {"driver", "--nope", config};
  // The broken file goes into a subdirectory because the case of the missing file needs the test's
  // own directory to stay without one.
  fs::create_directories(dir_ / "bad");
  std::ofstream(dir_ / "bad" / "config.yaml") << "driverGrpc:\n  waitTime: soon\n";
  std::vector<std::string> bad_value = {"driver", "--config=" + (dir_ / "bad").string()};
  // Takes the arguments by value: argv needs pointers to writable text, and these point into the
  // lambda's own copies, which live until the call ends.
  auto run = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    InitConfig(static_cast<int>(argv.size()), argv.data());
  };
  // The pattern is matched against the child's standard error. The time is matched by its shape,
  // since its value changes with each run, and the folder after "Not Found" is left open.
  EXPECT_EXIT(run(missing), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 读取配置错误, Config File \"config\" Not Found");
  // Ends in a newline and "$", so the one line has to be all that is written.
  EXPECT_EXIT(run(bad_value), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "配置解析错误: 'driverGrpc.waitTime' time: invalid duration \"soon\"\n$");
  // A usage error starts directly with its message: the "^" would fail if a time stood in front of
  // it.
  EXPECT_EXIT(run(bad_flag), ::testing::ExitedWithCode(2), "^unknown flag: --nope\nUsage of driver:\n");
}

// Runs InitConfig in the test process itself, so a failure to load would end the whole test
// program, and Cfg and the stored settings keep these values afterwards. It uses ProcessEnv()
// instead of the fake environment.
TEST_F(ConfigTest, InitConfigFillsCfgAndServerPort) {
  WriteFile("serviceId: s9\nserver:\n  port: 8001\n");
  std::string config = "--config=" + dir_.string();
  // The array holds pointers into `config`, which therefore has to be a named variable that
  // outlives the call.
  std::vector<char*> argv = {const_cast<char*>("driver"), config.data()};
  InitConfig(2, argv.data());
  EXPECT_EQ(Cfg.ServiceID, "s9");
  // The port is not a member of the record, so this shows that the settings themselves were stored
  // as well.
  EXPECT_EQ(ServerPort(), 8001);
  Cfg.GroupID.Store("g2");  // replaced while running
  EXPECT_EQ(Cfg.GroupID.Load(), "g2");
}

}  // namespace
}  // namespace driver
