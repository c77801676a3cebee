/*
 * Wraps a driver call's outcome as a result record, then serializes it for the stream handlers.
 */
#include "runtime/driver/link/reply.h"

#include "pkg/base/json.h"

namespace driver {

entity::GrpcResult ResultOf(const base::Result<entity::Any>& r) {
  if (!r) return Failure(r.error().message());
  return entity::GrpcResult{200, "", r.value()};
}

// A Status carries no value, so success leaves the result default-constructed.
entity::GrpcResult ResultOf(const base::Status& st) {
  if (!st.ok()) return Failure(st.message());
  return entity::GrpcResult{200, "", {}};
}

// A marshalling failure still lets SendReply answer the request, with an empty body.
std::string EncodeReply(const entity::GrpcResult& r) {
  base::Result<std::string> text = base::json::Marshal(r);
  return text ? std::move(text).value() : std::string();
}

}  // namespace driver
