#include "runtime/logger/sink.h"

#include <cerrno>

#include <unistd.h>

namespace logger {

void FdSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a broken destination drops the rest of the line
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::shared_ptr<Sink> StdoutSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDOUT_FILENO);
  return sink;
}

std::shared_ptr<Sink> StderrSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  return sink;
}

}  // namespace logger
