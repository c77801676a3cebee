// Names the calling thread (at most 15 bytes are kept), so `top -H`, perf and the diagnostics server's
// thread dump tell the program's threads apart.
#pragma once

#include <pthread.h>

namespace base {

inline void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace base
