/*
 * Builds the JSON lines as strings. Each line builder creates its own writer, has Begin open the
 * object and write the leading members, adds the remaining members in a fixed order, then closes
 * the object and takes the text. No state outlives a call, so builders can run on several threads
 * at once.
 */
#include "tools/manager-sim/lines.h"

#include "pkg/base/json_value.h"
#include "pkg/base/json.h"

namespace managersim {

void WriteDocument(base::json::Writer& w, std::string_view text) {
  // The parsed value is written back, not the raw text, so {"a":1} nests as an object while the
  // bare word abc becomes the string "abc".
  if (auto v = base::json::Parse(text)) {
    base::json::WriteJson(w, *v);
  } else {
    w.String(text);
  }
}

namespace {

// Opens a line's object with its "kind" and, for stream lines, its "stream".
void Begin(base::json::Writer& w, std::string_view kind) {
  w.BeginObject();
  w.Key("kind");
  w.String(kind);
}

// Leaves the object open: the caller must call EndObject before Take.
void Begin(base::json::Writer& w, std::string_view kind, Stream s) {
  Begin(w, kind);
  w.Key("stream");
  w.String(StreamName(s));
}

}  // namespace

std::string StreamLine(std::string_view kind, Stream s, const StreamMetadata& md,
                       const std::vector<std::string>& not_hex) {
  base::json::Writer w;
  Begin(w, kind, s);
  w.Key("serviceId");
  w.String(md.serviceId);
  w.Key("projectId");
  w.String(md.projectId);
  w.Key("driverId");
  w.String(md.driverId);
  w.Key("driverName");
  w.String(md.driverName);
  // With no such entries the member is left out, not written as an empty array.
  if (!not_hex.empty()) {
    w.Key("notHex");
    w.BeginArray();
    for (const std::string& name : not_hex) w.String(name);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string UnaryLine(std::string_view kind, std::string_view project, std::string_view data) {
  base::json::Writer w;
  Begin(w, kind);
  w.Key("project");
  w.String(project);
  w.Key("data");
  WriteDocument(w, data);
  w.EndObject();
  return w.Take();
}

std::string ReplyLine(std::string_view kind, Stream s, std::string_view request, std::string_view body) {
  base::json::Writer w;
  Begin(w, kind, s);
  w.Key("request");
  w.String(request);
  w.Key("reply");
  WriteDocument(w, body);
  w.EndObject();
  return w.Take();
}

}  // namespace managersim
