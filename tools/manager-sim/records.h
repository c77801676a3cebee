// The records file of manager-sim: what FindTableData answers.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace managersim {

// Reads a JSON object mapping "tableId/tableDataId" to a record object into Options::records form
// (key → the record's JSON text). Errors: the parser's text, "records: want a JSON object of
// \"table/id\": record", "records: \"<key>\" is not table/id", "records: \"<key>\" is not an object".
base::Result<std::map<std::string, std::string>> ParseRecords(std::string_view json);

}  // namespace managersim
