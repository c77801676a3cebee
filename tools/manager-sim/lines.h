// The JSON lines the manager reports through Options::print, one object per line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json_writer.h"
#include "tools/manager-sim/manager.h"

namespace managersim {

// {"kind":"streamOpen"|"streamClose","stream":"RunStream","serviceId":…,"projectId":…,"driverId":…,
// "driverName":…} plus "notHex":["driverId",…] naming the entries kept as received because they were
// not hexadecimal.
std::string StreamLine(std::string_view kind, Stream s, const StreamMetadata& md,
                       const std::vector<std::string>& not_hex);
// {"kind":"event"|"commandLog"|"updateTableData","project":…,"data":…}
std::string UnaryLine(std::string_view kind, std::string_view project, std::string_view data);
// {"kind":"startReply"|"unclaimedReply","stream":…,"request":…,"reply":…}
std::string ReplyLine(std::string_view kind, Stream s, std::string_view request, std::string_view body);

// A document as a member value: the JSON value when `text` is JSON, else `text` as a string, so a line
// stays one line whatever the driver sent.
void WriteDocument(base::json::Writer& w, std::string_view text);

}  // namespace managersim
