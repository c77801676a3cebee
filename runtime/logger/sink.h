// Sink: where finished log lines go. Every sink writes each line whole, so lines from concurrent
// writers never interleave; write errors are ignored.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace logger {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one complete line (ending in '\n'). Thread-safe.
  virtual void Write(std::string_view line) = 0;
  // Writes out what the sink still holds. Thread-safe.
  virtual void Flush() {}
};

// A file descriptor the process does not own (standard output or error). Lines are gathered and written
// in batches, so a busy process pays one system call for many lines rather than one per line: when
// kBatchBytes have gathered, by the sink's own thread at most kFlushEvery after a line was written, and at
// Flush (the process's exit calls it: FlushStandardSinks).
class FdSink final : public Sink {
 public:
  static constexpr size_t kBatchBytes = 64 * 1024;
  static constexpr auto kFlushEvery = std::chrono::milliseconds(100);

  explicit FdSink(int fd);
  // Writes out what is held and stops the sink's thread.
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  void Write(std::string_view line) override;
  void Flush() override;

 private:
  void Run();

  const int fd_;
  std::mutex writeMu_;  // one batch written at a time, so batches leave in order; taken before mu_
  // The batch being written, under writeMu_. The two buffers trade places at each flush and keep their
  // room, so lines are held without growing a new buffer for every batch.
  std::string writing_;
  std::mutex mu_;       // the members below
  std::condition_variable cv_;
  std::string held_;
  bool flusherIdle_ = false;  // the flusher waits for a first line to hold
  bool stop_ = false;
  std::thread flusher_;
};

std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();
// Flushes standard output's and standard error's sinks: for exits that skip static destructors.
void FlushStandardSinks();

}  // namespace logger
