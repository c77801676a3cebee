// CopyByJson: fills a record from an untyped JSON value by the system's JSON reading rules.
#pragma once

#include "pkg/base/json.h"

namespace model {

// Writes `src` as JSON text and reads that text into `*dst`, so `dst` is filled exactly as if the text
// had been received (keys matched exactly or else without letter case, unknown keys ignored, a fraction
// or text where an integer is expected refused). Errors: "dst cannot be nil", "src cannot be nil" (JSON
// null), "unable to marshal src: %s", "unable to unmarshal into dst: %s"; the cause stays attached.
// On error `*dst` may be partly filled.
template <typename T>
base::Status CopyByJson(T* dst, const base::json::Value& src) {
  if (dst == nullptr) return base::ErrorfCode(base::Code::kInvalidArgument, "dst cannot be nil");
  if (src.is_null()) return base::ErrorfCode(base::Code::kInvalidArgument, "src cannot be nil");
  base::Result<std::string> text = base::json::Marshal(src);
  if (!text) return base::Wrapf(text.error(), "unable to marshal src: {}", text.error());
  if (base::Status st = base::json::Unmarshal(*text, *dst); !st.ok()) {
    return base::Wrapf(st, "unable to unmarshal into dst: {}", st);
  }
  return {};
}

}  // namespace model
