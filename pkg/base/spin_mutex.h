// Mutexes that spin briefly before they sleep.
//
// The locks that every frame takes several times (the mapping queue, the log sink, the transport's
// queue) are held for a few hundred nanoseconds, by threads on other cores. A plain mutex puts a thread
// that finds it held to sleep at once, and its holder must then wake it: two system calls and a switch of
// threads each time, which on a virtual machine cost far more than the wait. A waiter that spins a little
// first often gets the lock without either.
#pragma once

#include <pthread.h>

#include <mutex>

namespace base {

// Makes `m`, not yet used, spin a little before it sleeps (glibc's adaptive mutex); elsewhere a no-op.
// Keeps std::mutex, so std::condition_variable still waits on it.
inline void SpinBeforeSleeping(std::mutex& m) {
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(m.native_handle(), &attr);
  pthread_mutexattr_destroy(&attr);
#else
  (void)m;
#endif
}

}  // namespace base
