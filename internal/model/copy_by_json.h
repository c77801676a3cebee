// CopyByJson: fills a record from an untyped JSON value by the system's JSON reading rules.
#pragma once

#include "pkg/base/json.h"

namespace model {

// Reads `src` into `*dst` by the rules that apply to received text (keys matched exactly or else
// without letter case, unknown keys ignored, a fraction or text where an integer is expected refused).
// Each number keeps the kind it was received with: {"timeout":1.0} is refused where an integer is
// expected, as it is in text. Errors: "dst cannot be nil", "src cannot be nil" (JSON null), "unable to
// unmarshal into dst: %s"; the cause stays attached. On error `*dst` may be partly filled.
template <typename T>
base::Status CopyByJson(T* dst, const base::json::Value& src) {
  if (dst == nullptr) return base::ErrorfCode(base::Code::kInvalidArgument, "dst cannot be nil");
  if (src.is_null()) return base::ErrorfCode(base::Code::kInvalidArgument, "src cannot be nil");
  if (base::Status st = base::json::Read(src, *dst); !st.ok()) {
    return base::Wrapf(st, "unable to unmarshal into dst: {}", st);
  }
  return {};
}

}  // namespace model
