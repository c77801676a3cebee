/*
 * Writes entries as JSON through a streaming writer. Each entry becomes an object with its kind
 * and identifier, then the members its dynamic type provides, and last a nested object with its
 * own fields. The casts in WriteEntryJSON() decide which optional members appear, so one function
 * serves all entry types.
 */
#include "pkg/protocol/entry_json.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "pkg/base/timefmt.h"
#include "pkg/protocol/decoders_bff.h"

namespace protocol {
namespace {

using base::json::Writer;

void WriteFields(Writer& w, const FieldMap& fields) {
  w.BeginObject();
  for (const auto& [key, value] : fields) {
    w.Key(key);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // The branch is picked at compile time for each alternative of the variant; whatever is
          // neither bool nor string is written as an integer.
          if constexpr (std::is_same_v<V, bool>) {
            w.Bool(v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            w.String(v);
          } else {
            w.Int(v);
          }
        },
        value);
  }
  w.EndObject();
}

// One object member: the key, then its value.
void Put(Writer& w, std::string_view key, uint64_t v) { w.Key(key); w.Uint(v); }
// Callers convert to uint64_t or int64_t first, since a smaller integer would be ambiguous between
// the two overloads.
void Put(Writer& w, std::string_view key, int64_t v) { w.Key(key); w.Int(v); }
void Put(Writer& w, std::string_view key, std::string_view v) { w.Key(key); w.String(v); }

}  // namespace

void WriteEntryJSON(Writer& w, const Entry& e) {
  w.BeginObject();
  Put(w, "kind", e.Kind());
  Put(w, "identifier", uint64_t{e.Identifier()});
  if (auto d = dynamic_cast<const DataEntry*>(&e)) Put(w, "time", base::FormatDateTime(d->Time()));
  // The operation record is handled apart: it holds its system type and address as plain members.
  if (auto b = dynamic_cast<const BFFEntry*>(&e)) {
    Put(w, "systemType", uint64_t{b->SystemType()});
    Put(w, "systemAddress", uint64_t{b->SystemAddress()});
  } else if (auto r = dynamic_cast<const BFFSystemOperationRecordEventEntry*>(&e)) {
    Put(w, "systemType", uint64_t{r->SystemType});
    Put(w, "systemAddress", int64_t{r->SystemAddress});
  }
  if (auto c = dynamic_cast<const BFFComponentEntry*>(&e)) {
    Put(w, "componentType", uint64_t{c->ComponentType()});
    Put(w, "componentAddress", c->ComponentAddress());
  }
  // Nested, so a field's key can't collide with members such as "time".
  w.Key("fields");
  WriteFields(w, e.Fields());
  w.EndObject();
}

void WriteEntriesJSON(Writer& w, std::span<const EntryPtr> entries) {
  w.BeginArray();
  // Pointers must not be null; an empty span gives [].
  for (const EntryPtr& e : entries) WriteEntryJSON(w, *e);
  w.EndArray();
}

}  // namespace protocol
