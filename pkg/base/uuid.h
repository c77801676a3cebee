// Random identifiers.
#pragma once

#include <string>

namespace base {

// A random (version 4, variant 1) UUID in its canonical 36-character lower-case text form.
// Drawn from the kernel's random source. Thread-safe.
std::string NewUUIDv4();

}  // namespace base
