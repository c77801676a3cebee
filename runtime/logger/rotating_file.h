// RotatingFile: a log file that moves itself aside when it would grow past a size, compresses the
// moved files with gzip and prunes them by count and age, the last two in the background.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/status.h"
#include "runtime/logger/sink.h"

namespace logger {

struct RotatingFileOptions {
  std::string path;
  int64_t max_bytes = 100 * 1024 * 1024;  // rotate before a write would pass this size
  uint32_t max_backups = 0;               // backups kept; 0: all
  int64_t max_age_days = 0;               // backups older than this are removed; 0: no limit
  const base::Clock* clock = &base::SystemClock();
};

// Writes to `path` (created with its folder if missing, appended to if present). A write that would
// take the file past `max_bytes` first moves the file to "<base>-YYYY-MM-DDTHH-MM-SS.mmm<ext>"
// (the rotation time in UTC; a later millisecond when that name is taken) and continues in a fresh
// file; a line longer than `max_bytes` still goes out whole into a file of its own. Backups are
// gzip-compressed (".gz" appended) and pruned on a background thread. Thread-safe.
class RotatingFile final : public Sink {
 public:
  explicit RotatingFile(RotatingFileOptions opts);
  ~RotatingFile() override;  // finishes pending compression and pruning
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  void Write(std::string_view line) override;
  // Blocks until the background work queued so far is done (tests and shutdown).
  void WaitIdle();

  // The backup name for a rotation at `t`: "app-2024-03-01T08-30-00.000.log" for "app.log".
  static std::string BackupName(const std::string& path, base::Time t);

 private:
  void OpenLocked();
  void RotateLocked();
  void Worker();
  void CompressAndPrune(const std::string& backup);

  const RotatingFileOptions opts_;
  std::mutex mu_;  // guards file_ and size_
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::deque<std::string> pending_;  // backups to compress
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace logger
