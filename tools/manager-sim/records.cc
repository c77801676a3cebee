/*
 * Turns the text of the records file into a lookup table in one pass: the parsed object is walked
 * member by member, and the first bad member ends the call with an error, so a caller gets a full
 * table or none.
 */
#include "tools/manager-sim/records.h"

#include "pkg/base/json.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"

namespace managersim {

base::Result<std::map<std::string, std::string>> ParseRecords(std::string_view json) {
  auto doc = base::json::Parse(json);
  if (!doc) return doc.error();
  if (doc->kind != base::json::Value::Kind::kObject) {
    return base::ErrorfCode(base::Code::kInvalidArgument, "records: want a JSON object of \"table/id\": record");
  }
  std::map<std::string, std::string> out;
  for (const auto& m : doc->members) {
    // A slash anywhere is enough, so an empty table part as in "/d2" passes.
    if (m.key.find('/') == std::string::npos) {
      return base::ErrorfCode(base::Code::kInvalidArgument, "records: \"{}\" is not table/id", m.key);
    }
    if (m.value.kind != base::json::Value::Kind::kObject) {
      return base::ErrorfCode(base::Code::kInvalidArgument, "records: \"{}\" is not an object", m.key);
    }
    base::json::Writer w;
    base::json::WriteJson(w, m.value);
    out[m.key] = w.Take();
  }
  return out;
}

}  // namespace managersim
