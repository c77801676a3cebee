#include "runtime/logger/sink.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

#include "pkg/base/spin_mutex.h"

namespace logger {

namespace {

void WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a broken destination drops the rest
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

FdSink::FdSink(int fd) : fd_(fd) {
  base::SpinBeforeSleeping(writeMu_);
  base::SpinBeforeSleeping(mu_);
  flusher_ = std::thread([this] { Run(); });
}

FdSink::~FdSink() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  flusher_.join();
  Flush();
}

void FdSink::Write(std::string_view line) {
  bool wake = false;
  bool full = false;
  {
    std::lock_guard lk(mu_);
    // The flusher counts kFlushEvery from the first line held; it is woken only when it waits for one
    // (after a flush made here it is still counting, and its timer covers this line too).
    wake = held_.empty() && flusherIdle_;
    if (wake) flusherIdle_ = false;
    held_.append(line);
    full = held_.size() >= kBatchBytes;
  }
  // A flusher told it is no longer idle must be woken even when this line fills the batch and is written
  // here: it then finds nothing held and waits as idle again, so that the next line wakes it.
  if (wake) cv_.notify_one();
  if (full) Flush();
}

void FdSink::Flush() {
  std::lock_guard order(writeMu_);
  {
    std::lock_guard lk(mu_);
    writing_.swap(held_);  // held_ takes the emptied buffer of the last batch, with its room
  }
  WriteAll(fd_, writing_);
  if (writing_.capacity() > 2 * kBatchBytes) {
    std::string().swap(writing_);  // grown by an outsized line: not kept
  } else {
    writing_.clear();
  }
}

void FdSink::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Idle again at every wait: a wake-up for a line that a full batch took away before this thread ran
    // finds nothing held, and the next line must wake it.
    while (!stop_ && held_.empty()) {
      flusherIdle_ = true;
      cv_.wait(lk);
    }
    flusherIdle_ = false;
    if (stop_) return;
    // A line is held: give it company for at most kFlushEvery, then write the batch.
    if (cv_.wait_for(lk, kFlushEvery, [this] { return stop_; })) return;
    lk.unlock();
    Flush();
    lk.lock();
  }
}

// The standard sinks live as long as the process (loggers holding them may be used during static
// destruction) and are never destroyed, so their last lines are written by an exit handler, registered
// with the first of them.
std::shared_ptr<Sink> StandardSink(int fd) {
  static const bool registered = [] { return std::atexit(FlushStandardSinks) == 0; }();
  (void)registered;
  return std::make_shared<FdSink>(fd);
}

std::shared_ptr<Sink> StdoutSink() {
  static const auto* sink = new std::shared_ptr<Sink>(StandardSink(STDOUT_FILENO));
  return *sink;
}

std::shared_ptr<Sink> StderrSink() {
  static const auto* sink = new std::shared_ptr<Sink>(StandardSink(STDERR_FILENO));
  return *sink;
}

void FlushStandardSinks() {
  StdoutSink()->Flush();
  StderrSink()->Flush();
}

}  // namespace logger
