// glibc entry points that GCC 12's ThreadSanitizer does not intercept, for the ThreadSanitizer tree only
// (linked into every program of that tree by gbt_executable).
//
// C11 threads (<threads.h>): glibc implements thrd_create, mtx_lock, cnd_wait and the rest by calling its
// own pthread functions directly, past the interceptors ThreadSanitizer puts on the public names.
// librdkafka runs every thread of its own through thrd_create, so ThreadSanitizer knew nothing of those
// threads: the first allocation on one of them crashed inside the sanitizer, and the client's locks were
// invisible, so the order they give our callbacks (delivery reports, partitioners, log lines) was unseen.
//
// pthread_mutex_clocklock: std::timed_mutex::try_lock_until on the steady clock locks through it, and a
// lock taken there was invisible too (its unlock was reported as the unlock of an unlocked mutex, and
// everything it guards as races).
//
// The thread functions here do what glibc's do (a C11 thread's int result travels as its pointer result)
// through pthread functions that ThreadSanitizer intercepts. The C11 lock functions keep glibc's own and
// tell ThreadSanitizer of the order each lock gives (acquire and release on the lock's address). Reports
// inside librdkafka itself stay hidden (test/tsan.supp): its reference counts are atomics it cannot see.
// A program's own definition takes precedence over glibc's for every shared library it loads.
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace {

int FromErrno(int err) {
  switch (err) {
    case 0: return thrd_success;
    case EBUSY: return thrd_busy;
    case ETIMEDOUT: return thrd_timedout;
    case ENOMEM: return thrd_nomem;
    default: return thrd_error;
  }
}

struct Start {
  thrd_start_t func;
  void* arg;
};

// glibc's definition of `name`, the one this file stands in front of.
template <typename Fn>
Fn Glibc(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void* RunC11Thread(void* p) {
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return reinterpret_cast<void*>(static_cast<intptr_t>(start.func(start.arg)));
}

}  // namespace

extern "C" {

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  auto* start = new Start{func, arg};
  int err = pthread_create(thr, nullptr, RunC11Thread, start);
  if (err != 0) delete start;
  return err == EAGAIN ? thrd_nomem : FromErrno(err);
}

int thrd_join(thrd_t thr, int* res) {
  void* result = nullptr;
  int err = pthread_join(thr, &result);
  if (err == 0 && res != nullptr) *res = static_cast<int>(reinterpret_cast<intptr_t>(result));
  return FromErrno(err);
}

int thrd_detach(thrd_t thr) { return FromErrno(pthread_detach(thr)); }

// glibc's own lock functions do the locking; ThreadSanitizer is told of the order each lock gives.
int mtx_lock(mtx_t* m) {
  static const auto lock = Glibc<int (*)(mtx_t*)>("mtx_lock");
  int err = lock(m);
  if (err == thrd_success) __tsan_acquire(m);
  return err;
}
int mtx_unlock(mtx_t* m) {
  static const auto unlock = Glibc<int (*)(mtx_t*)>("mtx_unlock");
  __tsan_release(m);
  return unlock(m);
}
int cnd_wait(cnd_t* c, mtx_t* m) {
  static const auto wait = Glibc<int (*)(cnd_t*, mtx_t*)>("cnd_wait");
  __tsan_release(m);
  int err = wait(c, m);
  __tsan_acquire(m);
  return err;
}
int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* deadline) {
  static const auto wait = Glibc<int (*)(cnd_t*, mtx_t*, const struct timespec*)>("cnd_timedwait");
  __tsan_release(m);
  int err = wait(c, m, deadline);
  __tsan_acquire(m);
  return err;
}

// The deadline is on `clock`; pthread_mutex_timedlock waits on the real-time clock, so the remaining
// time is carried over, again after a wait that the real-time clock ended early.
int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const struct timespec* deadline) noexcept {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(m, deadline);
  while (true) {
    struct timespec now, real;
    clock_gettime(clock, &now);
    int64_t left = (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
    if (left <= 0) {
      int err = pthread_mutex_trylock(m);
      return err == EBUSY ? ETIMEDOUT : err;
    }
    clock_gettime(CLOCK_REALTIME, &real);
    int64_t until = real.tv_nsec + left % 1000000000LL;
    struct timespec real_deadline = {real.tv_sec + left / 1000000000LL + until / 1000000000LL, until % 1000000000LL};
    int err = pthread_mutex_timedlock(m, &real_deadline);
    if (err != ETIMEDOUT) return err;
  }
}

}  // extern "C"
