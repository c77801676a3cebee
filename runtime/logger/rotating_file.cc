/*
 * Appends lines to one file under mu_ and, before a line would pass the limit, renames that file
 * to a UTC-stamped backup and opens a new one. The backup's name goes through a queue under
 * work_mu_ to a single worker thread, which gzips it and then deletes old backups by the stamps in
 * their names. A rotation takes work_mu_ while holding mu_; the worker never takes mu_, so a slow
 * compression does not hold up Write.
 */
#include "runtime/logger/rotating_file.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "pkg/base/timefmt.h"

namespace logger {

namespace fs = std::filesystem;

namespace {

constexpr size_t kStampLength = 23;  // "YYYY-MM-DDTHH-MM-SS.mmm"

std::string Stamp(base::Time t) {
  const int64_t ms = base::UnixMillis(t);
  // Rounds down, so that times before 1970 keep a millisecond part of 0 to 999: ms = -1 gives secs
  // = -1 and -1 + 1000 = 999.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms - int64_t{secs} * 1000));
}

// Reads a stamp written by Stamp back into seconds since the epoch; false when `s` is not one.
bool ParseStamp(std::string_view s, int64_t& secs) {
  int y, mo, d, h, mi, sec, ms;
  // sscanf ignores text after the last field and accepts shorter numbers, so the length is checked
  // as well.
  if (s.size() != kStampLength ||
      std::sscanf(std::string(s).c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &y, &mo, &d, &h, &mi, &sec, &ms) != 7) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  secs = timegm(&tm);
  return true;
}

void SplitName(const std::string& path, std::string& dir, std::string& stem, std::string& ext) {
  fs::path p(path);
  dir = p.parent_path().string();
  stem = p.stem().string();
  ext = p.extension().string();
}

bool Gzip(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return false;
  gzFile out = gzopen(to.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  char buf[64 * 1024];
  bool ok = true;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  std::fclose(in);
  // gzclose writes out what zlib still buffers, so a full disk may show only here.
  if (gzclose(out) != Z_OK) ok = false;
  return ok;
}

}  // namespace

std::string RotatingFile::BackupName(const std::string& path, base::Time t) {
  std::string dir, stem, ext;
  SplitName(path, dir, stem, ext);
  std::string name = stem + "-" + Stamp(t) + ext;
  return dir.empty() ? name : (fs::path(dir) / name).string();
}

RotatingFile::RotatingFile(RotatingFileOptions opts) : opts_(std::move(opts)) {
  worker_ = std::thread([this] { Worker(); });
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard<std::mutex> lock(work_mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  // The worker empties pending_ before it returns, so this waits for every queued compression.
  worker_.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
}

void RotatingFile::OpenLocked() {
  std::error_code ec;
  fs::path parent = fs::path(opts_.path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  file_ = std::fopen(opts_.path.c_str(), "ab");
  if (file_ == nullptr) return;
  // Bytes from an earlier run count toward the limit too.
  auto size = fs::file_size(opts_.path, ec);
  size_ = ec ? 0 : static_cast<int64_t>(size);
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) OpenLocked();
  if (file_ == nullptr) return;
  // An empty file is not rotated, so an oversized line cannot leave an empty backup. With
  // max_bytes 50 and 20-byte lines the third would make 60 and rotates; exactly 50 still fits.
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > opts_.max_bytes) {
    RotateLocked();
    if (file_ == nullptr) return;
  }
  size_t n = std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  size_ += static_cast<int64_t>(n);
}

void RotatingFile::RotateLocked() {
  std::fclose(file_);
  file_ = nullptr;
  base::Time t = opts_.clock->Now();
  // The loop looks for the plain name before the ".gz" one because the worker finishes the archive
  // before it removes the plain file; in the other order a backup could slip between the two
  // checks.
  std::string backup = BackupName(opts_.path, t);
  std::error_code ec;
  // Two rotations within one millisecond would otherwise overwrite the earlier backup.
  while (fs::exists(backup, ec) || fs::exists(backup + ".gz", ec)) {
    t += std::chrono::milliseconds(1);
    backup = BackupName(opts_.path, t);
  }
  fs::rename(opts_.path, backup, ec);
  // Runs even when the rename failed: lines then go on being appended to the old file, and nothing
  // is queued.
  OpenLocked();
  if (ec) return;
  {
    std::lock_guard<std::mutex> lock(work_mu_);
    pending_.push_back(backup);
  }
  work_cv_.notify_all();
}

void RotatingFile::WaitIdle() {
  std::unique_lock<std::mutex> lock(work_mu_);
  work_cv_.wait(lock, [this] { return pending_.empty() && !busy_; });
}

void RotatingFile::Worker() {
  std::unique_lock<std::mutex> lock(work_mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping with nothing left to do
    std::string backup = std::move(pending_.front());
    pending_.pop_front();
    // Covers the time when the backup has left pending_ but is still being worked on; without it
    // WaitIdle would return too early.
    busy_ = true;
    lock.unlock();
    CompressAndPrune(backup);
    lock.lock();
    busy_ = false;
    work_cv_.notify_all();
  }
}

void RotatingFile::CompressAndPrune(const std::string& backup) {
  std::error_code ec;
  // An earlier pass may already have pruned a backup still in the queue; Gzip then fails at fopen
  // and the cleanup finds nothing to remove.
  if (Gzip(backup, backup + ".gz")) {
    fs::remove(backup, ec);
  } else {
    fs::remove(backup + ".gz", ec);  // keep the plain backup rather than a broken archive
  }

  std::string dir, stem, ext;
  SplitName(opts_.path, dir, stem, ext);
  struct Found {
    int64_t secs;
    fs::path path;
  };
  std::vector<Found> backups;
  std::string prefix = stem + "-";
  for (const auto& e : fs::directory_iterator(dir.empty() ? fs::path(".") : fs::path(dir), ec)) {
    std::string name = e.path().filename().string();
    std::string_view rest(name);
    if (rest.substr(0, prefix.size()) != prefix) continue;
    rest.remove_prefix(prefix.size());
    if (rest.ends_with(".gz")) rest.remove_suffix(3);
    if (!rest.ends_with(ext)) continue;
    rest.remove_suffix(ext.size());
    int64_t secs;
    // For "app.log", a file "app-web-<stamp>.log" leaves "web-<stamp>" here, which is too long for
    // a stamp, so another log sharing the prefix is not pruned.
    if (ParseStamp(rest, secs)) backups.push_back({secs, e.path()});
  }
  std::sort(backups.begin(), backups.end(), [](const Found& a, const Found& b) {
    // Newest first, because the loop below uses the index as the rank. Within one second the name
    // decides, and the later millisecond sorts higher.
    return a.secs != b.secs ? a.secs > b.secs : a.path.filename() > b.path.filename();
  });
  int64_t now = std::chrono::floor<std::chrono::seconds>(opts_.clock->Now().time_since_epoch()).count();
  for (size_t i = 0; i < backups.size(); ++i) {
    bool too_many = opts_.max_backups > 0 && i >= opts_.max_backups;
    bool too_old = opts_.max_age_days > 0 && backups[i].secs < now - opts_.max_age_days * 86400;
    if (too_many || too_old) fs::remove(backups[i].path, ec);
  }
}

}  // namespace logger
