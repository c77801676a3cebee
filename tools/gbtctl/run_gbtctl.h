// Test helper: runs the real gbtctl binary (GBTCTL_PATH) with arguments, no shell in between.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Passed to posix_spawn, so the child sees the same environment as the test.
extern char** environ;

namespace gbtctl::testing {

// exit stays -1 when the child could not be started or was ended by a signal, a value that no real
// exit status (0 to 255) equals.
struct Run {
  int exit = -1;
  std::string out, err;
};

inline std::string SlurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file under the test's temporary directory holding `text`, unique per process and call.
inline std::string WriteTempFile(const std::string& stem, const std::string& text) {
  static std::atomic<int> calls{0};
  std::string path = ::testing::TempDir() + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(++calls);
  // The unnamed stream closes at the end of this statement, so the text is in the file before the
  // path is handed out.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline Run RunGbtctl(const std::vector<std::string>& args) {
  Run r;
  // Creating both files here lets the spawn actions below open them without O_CREAT.
  const std::string outPath = WriteTempFile("gbtctl_out", "");
  const std::string errPath = WriteTempFile("gbtctl_err", "");
  std::vector<std::string> store = {GBTCTL_PATH};
  store.insert(store.end(), args.begin(), args.end());
  // The pointers refer to the strings in store, so store must not change once this loop has run.
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_TRUNC, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, GBTCTL_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    // Waiting first makes the output complete before it is read; files, unlike pipes, cannot fill
    // up and block the child meanwhile.
    waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    ADD_FAILURE() << "cannot start " << GBTCTL_PATH;
  }
  r.out = SlurpFile(outPath);
  r.err = SlurpFile(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return r;
}

}  // namespace gbtctl::testing
