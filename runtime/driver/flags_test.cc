/*
 * Checks flag parsing, value lookup and the usage text against the flags declared in kFlags,
 * comparing error messages and usage output exactly.
 */
#include "runtime/driver/flags.h"

#include <vector>

#include <gtest/gtest.h>

namespace driver {
namespace {

TEST(FlagsTest, ReadsBothValueForms) {
  // "plain" is ignored, and the parse succeeds despite "--unknown" because "--" ends the flags
  // before it is reached.
  auto f = ParseFlags({"--project=p1", "plain", "--serviceId", "s1", "--groupId=", "--", "--unknown"});
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Value("project"), "p1");
  EXPECT_EQ(f->Value("serviceId"), "s1");
  EXPECT_EQ(f->Value("groupId"), "");
  EXPECT_EQ(f->given.count("groupId"), 1u);  // given, though empty
  EXPECT_EQ(f->Value("config"), "./etc/");   // the default
  EXPECT_EQ(f->given.count("config"), 0u);
}

TEST(FlagsTest, RefusesWhatIsNotDeclared) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // "-project=p" is read as a shorthand, so the error names only its first letter, while "---x"
  // fails on syntax before any name is looked up.
  const std::vector<Case> cases = {
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"--project"}, "flag needs an argument: --project"},
      {{"-project=p"}, "unknown shorthand flag: 'p' in -project=p"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--help"}, "help requested"},
      {{"-h"}, "help requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ParseFlags(c.args).error().message(), c.err);
  }
}

TEST(FlagsTest, UsageListsFlagsWithHelpAndDefaults) {
  // The help texts line up because each left part is padded to the same width.
  EXPECT_EQ(Usage("driver"),
            "Usage of driver:\n"
            "      --config string     配置文件 (default \"./etc/\")\n"
            "      --groupId string    组id\n"
            "      --project string    项目id (default \"default\")\n"
            "      --serviceId string  服务id\n");
}

}  // namespace
}  // namespace driver
