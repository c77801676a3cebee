// The runtime configuration file (YAML) as the process reads it at start-up, and the duration reader its
// duration keys go through.
//
// Input: the file's text; the same text is also read as one duration.
//
// Checked: a duration that reads is written in its short form, which reads back to the same duration; a
// file that fills a configuration can be written out as the start-up line does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/driver/config.h"
#include "runtime/driver/duration.h"
#include "runtime/driver/settings.h"
#include "test/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto d = driver::ParseDuration(text)) {
    const std::string written = driver::FormatDuration(*d);
    auto again = driver::ParseDuration(written);
    FUZZ_CHECK(again.has_value(), "\"%s\" does not read back: %s", written.c_str(), again.error().message().c_str());
    FUZZ_CHECK(*again == *d, "%lld ns written as \"%s\" reads back as %lld ns", static_cast<long long>(d->count()),
               written.c_str(), static_cast<long long>(again->count()));
  }

  driver::Settings settings([](const std::string&) { return std::optional<std::string>(); });
  driver::RegisterDefaults(settings);
  if (!settings.ReadYAML(text).ok()) return 0;
  if (auto config = driver::FillConfig(settings)) (void)driver::FormatConfig(*config);
  return 0;
}
