// GBK (code page 936) text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pkg/base/result.h"

namespace base {

// Decodes GBK bytes to UTF-8. Bytes below 0x80 are ASCII (NUL included), a lone 0x80 is the euro sign,
// and every byte that neither starts nor completes a valid sequence becomes U+FFFD, after which decoding
// resumes at the next byte; a lead byte cut off at the end also becomes U+FFFD. Invalid input therefore
// never fails; an error is returned only when the converter itself is unavailable. Thread-safe.
Result<std::string> DecodeGBK(std::span<const uint8_t> bytes);

}  // namespace base
