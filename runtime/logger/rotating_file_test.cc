/*
 * Runs RotatingFile against real files in a folder per test, with a manual clock so that backup
 * names are known in advance. The tests write lines, call WaitIdle so that the worker has finished
 * compressing and pruning, and then compare the folder's sorted names and contents with what is
 * expected. They cover naming, the limits on count and age, name clashes within a millisecond, and
 * concurrent writers.
 */
#include "runtime/logger/rotating_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

namespace logger {
namespace {

namespace fs = std::filesystem;

// 2024-03-01T08:30:00.000Z
const base::Time kAt{std::chrono::seconds(1709281800)};

std::string ReadGzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  // A text no test writes, so a file that cannot be opened fails the comparison instead of passing
  // as empty.
  if (f == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("rotating_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Files left by an interrupted run would otherwise show up in Names() and count as backups.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  // Belongs to the fixture, so it outlives the RotatingFile in each test body, which keeps only a
  // pointer to it.
  base::ManualClock clock_{kAt};
};

TEST_F(RotatingFileTest, BackupNamesCarryTheUTCRotationTime) {
  struct Case {
    std::string path;
    base::Time t;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/var/log/app.log", kAt, "/var/log/app-2024-03-01T08-30-00.000.log"},
      {"app.log", kAt + std::chrono::milliseconds(1234), "app-2024-03-01T08-30-01.234.log"},
      {"logs/driver", kAt, "logs/driver-2024-03-01T08-30-00.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RotatingFile::BackupName(c.path, c.t), c.want);
  }
}

TEST_F(RotatingFileTest, RotatesCompressesAndPrunesByCount) {
  const std::string line = "0123456789012345678\n";  // 20 bytes; 2 lines fit in 50
  {
    RotatingFile f({.path = (dir_ / "app.log").string(), .max_bytes = 50, .max_backups = 2, .clock = &clock_});
    for (int i = 0; i < 8; ++i) {  // rotations before lines 3, 5 and 7
      f.Write(line);
      clock_.Advance(std::chrono::seconds(1));
    }
    f.WaitIdle();
    EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-03-01T08-30-04.000.log.gz",
                                                 "app-2024-03-01T08-30-06.000.log.gz", "app.log"}));
    for (const auto& name : Names()) {
      if (name.ends_with(".gz")) {
        EXPECT_EQ(ReadGzip(dir_ / name), line + line) << name;
      }
    }
    EXPECT_EQ(ReadFile(dir_ / "app.log"), line + line);
  }
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  RotatingFile f({.path = (dir_ / "app.log").string(), .max_bytes = 10, .clock = &clock_});
  // The first line goes into the empty file and the other three each rotate. The clock stands
  // still, so the second and third backups must move on to .001 and .002.
  for (int i = 0; i < 4; ++i) f.Write("0123456789\n");  // each line alone passes the size
  f.WaitIdle();
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-03-01T08-30-00.000.log.gz",
                                               "app-2024-03-01T08-30-00.001.log.gz",
                                               "app-2024-03-01T08-30-00.002.log.gz", "app.log"}));
}

TEST_F(RotatingFileTest, PrunesBackupsOlderThanMaxAge) {
  fs::create_directories(dir_);
  // Age is read from the name alone, so the contents need not be gzip. Two days before kAt is
  // 2024-02-28T08:30:00: the first file is older and goes, the second is newer and stays, and the
  // third lacks the "app-" prefix.
  std::ofstream(dir_ / "app-2024-02-20T00-00-00.000.log.gz") << "old";
  std::ofstream(dir_ / "app-2024-02-29T09-00-00.000.log.gz") << "recent";
  std::ofstream(dir_ / "other-2024-01-01T00-00-00.000.log.gz") << "not ours";
  RotatingFile f({.path = (dir_ / "app.log").string(), .max_bytes = 10, .max_age_days = 2, .clock = &clock_});
  f.Write("0123456789\n");
  // This write rotates, and the rotation is what sets off pruning; after the first write alone the
  // planted files would all remain.
  f.Write("0123456789\n");
  f.WaitIdle();
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-02-29T09-00-00.000.log.gz",
                                               "app-2024-03-01T08-30-00.000.log.gz", "app.log",
                                               "other-2024-01-01T00-00-00.000.log.gz"}));
}

TEST_F(RotatingFileTest, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  {
    // The 1200 lines take 16 to 18 bytes each, 21160 in all, so the 16384-byte limit forces a
    // rotation while the threads write. max_backups stays 0, so no line is lost to pruning.
    RotatingFile f({.path = (dir_ / "app.log").string(), .max_bytes = 16 * 1024, .clock = &clock_});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&f, t] {
        for (int i = 0; i < kLines; ++i) f.Write("writer " + std::to_string(t) + " line " + std::to_string(i) + "\n");
      });
    }
    for (auto& th : threads) th.join();
    f.WaitIdle();
  }
  // A multiset keeps duplicates, so a line written twice shows up in the counts below, as a torn
  // or lost one does.
  std::multiset<std::string> seen;
  for (const auto& name : Names()) {
    std::string text = name.ends_with(".gz") ? ReadGzip(dir_ / name) : ReadFile(dir_ / name);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) seen.insert(l);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      ASSERT_EQ(seen.count("writer " + std::to_string(t) + " line " + std::to_string(i)), 1u);
    }
  }
}

}  // namespace
}  // namespace logger
