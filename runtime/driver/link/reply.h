// The reply document sent back for every platform request: {"code":…,"error":…,"result":…}.
#pragma once

#include <string>

#include "pkg/base/result.h"
#include "pkg/base/status.h"
#include "runtime/driver/entity/any.h"
#include "runtime/driver/entity/records.h"

namespace driver {

// Code 200 with the value, or 400 with the error's text.
entity::GrpcResult ResultOf(const base::Result<entity::Any>& r);
entity::GrpcResult ResultOf(const base::Status& st);
inline entity::GrpcResult Failure(std::string error) { return entity::GrpcResult{400, std::move(error), {}}; }

// The JSON text of `r`; empty when the result cannot be written (a NaN or infinite number in it).
std::string EncodeReply(const entity::GrpcResult& r);

}  // namespace driver
