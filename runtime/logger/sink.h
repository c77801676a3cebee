// Sink: where finished log lines go. Every sink writes each line whole, so lines from concurrent
// writers never interleave; write errors are ignored.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace logger {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one complete line (ending in '\n'). Thread-safe.
  virtual void Write(std::string_view line) = 0;
};

// A file descriptor the process does not own (standard output or error).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  std::mutex mu_;
  int fd_;
};

std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

}  // namespace logger
