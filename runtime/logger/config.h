// The log settings record (the `log` section of the runtime configuration).
#pragma once

#include <cstdint>
#include <string>

namespace logger {

// Who writes the lines: names the service and project on every context line.
struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

struct Config {
  uint32_t Level = 0;
  std::string Format;      // "json", anything else: text lines
  std::string Output;      // "stdout", "stderr" or "file"
  std::string OutputFile;  // the file when Output is "file"
  int64_t MaxAge = 0;      // days a rotated file is kept; 0: no limit
  int64_t RotationTime = 0;  // accepted, not used
  int64_t RotationSize = 0;  // megabytes at which the file rotates; 0: 100
  uint32_t RotationCount = 0;  // rotated files kept; 0: all
  logger::Syslog Syslog;   // never read from configuration sources; set by the runtime
};

}  // namespace logger
