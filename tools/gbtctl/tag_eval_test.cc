/*
 * Tests the tag-eval subcommand from outside, by starting the real binary and comparing its exit
 * status, stdout and stderr with exact text. Both tests are tables: a case gives the arguments,
 * RunGbtctl puts them behind the subcommand name in a child process, and the Outcome carries back
 * what the child left in two temporary files. One table covers successful evaluations, the other
 * the failures with their exit statuses. The expected strings pin key order, number format and
 * escaping, so a change to the output format shows up here.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace gbtctl {
namespace {

struct Outcome {
  // Kept at -1 when the child does not start or does not exit normally, so it cannot match an
  // expected status.
  int exit = -1;
  std::string out, err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the real gbtctl binary with `args` (no shell involved), collecting its output.
Outcome RunGbtctl(const std::vector<std::string>& args) {
  std::string dir = ::testing::TempDir();
  // The name depends on the process id alone, so successive calls reuse it. That works because a
  // call waits for its child and removes both files before it returns; two calls at once in one
  // process would collide.
  std::string outPath = dir + "/tag_eval_out_" + std::to_string(getpid());
  std::string errPath = dir + "/tag_eval_err_" + std::to_string(getpid());
  std::vector<std::string> argvStore = {GBTCTL_PATH};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv borrows the strings' buffers, so argvStore has to stay unchanged until the spawn is done.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's side of the spawn creates the file, hence O_CREAT and an owner-only mode; O_TRUNC
  // clears anything left by an interrupted run.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  Outcome o;
  int rc = posix_spawn(&pid, GBTCTL_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << GBTCTL_PATH;
    return o;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadFile(outPath);
  o.err = ReadFile(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return o;
}

// Maps raw 4..20 onto 0..100, so 12 gives (12-4)/16*100 = 50. 24 gives 125, which the boundary
// action brings down to 100, and -2 gives -37.5, which it raises to 0.
const std::string kLoop =
    R"({"id":"t1","tagValue":{"minRaw":4,"maxRaw":20,"minValue":0,"maxValue":100},"fixed":2,)"
    R"("range":{"minValue":0,"maxValue":100,"active":"boundary"}})";
const std::string kJump =
    R"({"range":{"method":"invalid","conditions":[{"mode":"delta","condition":"greater","value":10,)"
    R"("invalidType":"<jump>"}],"active":"latest","invalidAction":"save"}})";

TEST(TagEvalTest, PrintsTheProcessedValueAndTheRangeDecision) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  std::vector<Case> cases = {
      {"inside", {"--tag", kLoop, "--value", "12"},
       R"({"value":50,"newValue":50,"rawValue":null,"invalidType":"","isSave":false})"},
      {"extrapolated, then bounded", {"--tag=" + kLoop, "--value=24"},
       R"({"value":125,"newValue":100,"rawValue":null,"invalidType":"","isSave":false})"},
      {"negative value in the = form", {"--value=-2", "--tag", kLoop},
       R"({"value":-37.5,"newValue":0,"rawValue":null,"invalidType":"","isSave":false})"},
      {"rounded at 16 places", {"--tag", R"({"tagValue":{"minRaw":0,"maxRaw":3,"minValue":0,"maxValue":1}})",
                                "--value", "1"},
       R"({"value":0.3333333333333333,"newValue":0.3333333333333333,"rawValue":null,"invalidType":"",)"
       R"("isSave":false})"},
      {"previous value and label", {"--tag", kJump, "--value", "500", "--previous=480"},
       R"({"value":500,"newValue":480,"rawValue":500,"invalidType":"\u003cjump\u003e","isSave":true})"},
      {"condition skipped without previous", {"--tag", kJump, "--value", "500"},
       R"({"value":500,"newValue":500,"rawValue":null,"invalidType":"","isSave":true})"},
      {"no settings", {"--tag", "{}", "--value", "0.1"},
       R"({"value":0.1,"newValue":0.1,"rawValue":null,"invalidType":"","isSave":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The subcommand name goes first because main() dispatches on it.
    std::vector<std::string> a = {"tag-eval"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    Outcome o = RunGbtctl(a);
    // A failing case prints the child's stderr, which usually names the cause.
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.out, c.want + "\n");
    EXPECT_EQ(o.err, "");
  }
}

// Status 2 goes with the usage text, status 1 with a bare message about the tag or the result.
// Stdout must stay empty in both.
TEST(TagEvalTest, Failures) {
  const std::string usage =
      "usage: gbtctl tag-eval --tag JSON --value V [--previous P]  try a tag's value processing on one value\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  // In the case beyond doubles, 1e300 times the factor 1e300 is 1e600, far above the largest
  // double of about 1.8e308, so the failure appears only when the result is written.
  std::vector<Case> cases = {
      {"fraction where an integer belongs", {"--tag", R"({"fixed":2.5})", "--value", "1"}, 1,
       "json: cannot unmarshal number 2.5 into field fixed of type int32\n"},
      {"not JSON", {"--tag", "{", "--value", "1"}, 1, ""},
      {"result beyond doubles", {"--tag", R"({"mod":1e300})", "--value", "1e300"}, 1,
       "json: unsupported value: +Inf\n"},
      {"missing value", {"--tag", "{}"}, 2, "gbtctl tag-eval: missing --value\n" + usage},
      {"option without its value", {"--tag", "{}", "--value", "--previous=1"}, 2,
       "gbtctl tag-eval: --value needs a value\n" + usage},
      {"unreadable value", {"--tag", "{}", "--value", "1,5"}, 2,
       "gbtctl tag-eval: --value: 无效的十进制数 '1,5'\n" + usage},
      {"unreadable previous", {"--tag", "{}", "--value", "1", "--previous", "x"}, 2,
       "gbtctl tag-eval: --previous: 无效的十进制数 'x'\n" + usage},
      {"unknown option", {"--tag", "{}", "--value", "1", "--prev=2"}, 2,
       "gbtctl tag-eval: unknown argument --prev=2\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> a = {"tag-eval"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    Outcome o = RunGbtctl(a);
    EXPECT_EQ(o.exit, c.exit);
    EXPECT_EQ(o.out, "");
    // An empty err does not mean silence: it asks only for the "json: " prefix.
    if (c.err.empty()) {
      EXPECT_EQ(o.err.rfind("json: ", 0), 0u) << o.err;  // the reader names the position of the fault
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
}

}  // namespace
}  // namespace gbtctl
