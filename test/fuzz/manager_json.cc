// The JSON the driver manager sends, read as the link and the driver read it.
//
// Input: byte 0 picks the document (modulo 6), the rest is its text:
//   0  the start request's configuration as the link reads it (`Instance`), then the device → table maps
//   1  an HTTP-proxy request's headers
//   2  a run request's command, then its command definition as the driver reads it
//   3  a batch run request's command
//   4  a table-data reply (any JSON value)
//   5  a date-time (RFC 3339 text in a JSON string)
//
// Checked: the device → table maps list every device of the document and only those, each table once; a
// date-time that reads is written and reads back to the same instant; a JSON value that parses is
// written and parses again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/model/model.h"
#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/base/json_value.h"
#include "runtime/driver/contracts.h"
#include "runtime/driver/entity/instance.h"
#include "runtime/driver/entity/records.h"
#include "runtime/driver/link/device_tables.h"
#include "test/fuzz/check.h"

namespace {

void Instance(std::string_view text) {
  entity::Instance instance;
  if (!base::json::Unmarshal(text, instance).ok()) return;
  auto tables = driver::DeviceTables::From(instance);
  size_t listed = 0;
  for (const auto& t : instance.Tables) {
    for (const auto& d : t.Devices) {
      ++listed;
      FUZZ_CHECK(tables->table.contains(d.Id) && tables->tables.contains(d.Id), "device '%s' missing", d.Id.c_str());
      const auto& all = tables->tables.at(d.Id);
      FUZZ_CHECK(std::count(all.begin(), all.end(), t.Id) == 1, "table '%s' not listed once for '%s'", t.Id.c_str(),
                 d.Id.c_str());
    }
  }
  FUZZ_CHECK(tables->table.size() <= listed && tables->table.size() == tables->tables.size(),
             "%zu / %zu devices mapped, %zu listed", tables->table.size(), tables->tables.size(), listed);
}

void Run(std::string_view text) {
  entity::Command cmd;
  if (!base::json::Unmarshal(text, cmd).ok()) return;
  model::Command def;
  (void)base::json::Unmarshal(cmd.Cmd, def);
}

void DateTime(std::string_view text) {
  base::Time t;
  if (!base::json::Unmarshal(text, t).ok()) return;
  auto written = base::json::Marshal(t);
  FUZZ_CHECK(written.has_value(), "a date-time is not written: %s", written.error().message().c_str());
  base::Time again;
  base::Status st = base::json::Unmarshal(*written, again);
  FUZZ_CHECK(st.ok(), "%s does not read back: %s", written->c_str(), st.message().c_str());
  FUZZ_CHECK(again == t, "%s reads back %lld us off", written->c_str(),
             static_cast<long long>((again - t).count()));
}

void Value(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return;
  auto written = base::json::Marshal(*v);
  if (!written) return;  // numbers JSON cannot carry are refused by the writer
  FUZZ_CHECK(base::json::Parse(*written).has_value(), "a written value does not parse: %s", written->c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:
      Instance(text);
      break;
    case 1: {
      driver::HeaderMap headers;
      (void)base::json::Unmarshal(text, headers);
      break;
    }
    case 2:
      Run(text);
      break;
    case 3: {
      entity::BatchCommand batch;
      (void)base::json::Unmarshal(text, batch);
      break;
    }
    case 4:
      Value(text);
      break;
    case 5:
      DateTime(text);
      break;
  }
  return 0;
}
