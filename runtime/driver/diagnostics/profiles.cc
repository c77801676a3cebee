#include "runtime/driver/diagnostics/profiles.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "runtime/driver/diagnostics/server.h"

#ifdef GBT_PROFILING
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unwind.h>

// tcmalloc (gperftools 2.x) reads its sampling period from TCMALLOC_SAMPLE_PARAMETER into this flag while
// the library loads, before main, and offers no property to change it; each thread's sampler reads the
// flag again whenever it picks its next sampling point. Weak: a tcmalloc without it leaves sampling off.
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern int64_t FLAGS_tcmalloc_sample_parameter __attribute__((weak));
}  // namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead

// The stack of each sampled allocation. tcmalloc takes it through GetStackTrace, which it calls through
// its procedure linkage table, so this definition is the one it runs. The library's own walks with
// libunwind, whose global cache blocks and restores signals twice per frame: about 40 system calls per
// sample, 0.2 per point under the pipeline benchmark's load with the 512 KiB period, a seventh of all the
// program's system calls there. libgcc's unwinder reads the same call frame information without a system
// call, a lock or an allocation (glibc's _dl_find_object). Same contract: up to `max_depth` return
// addresses, innermost first, after skipping `skip_count` callers and this function.
int GetStackTrace(void** result, int max_depth, int skip_count) {
  struct Walk {
    void** out;
    int max;
    int skip;
    int n;
  } walk{result, max_depth, skip_count + 1, 0};
  _Unwind_Backtrace(
      [](_Unwind_Context* frame, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        if (w->skip > 0) {
          --w->skip;
          return _URC_NO_REASON;
        }
        if (w->n >= w->max) return _URC_END_OF_STACK;
        w->out[w->n++] = reinterpret_cast<void*>(_Unwind_GetIP(frame));
        return _URC_NO_REASON;
      },
      &walk);
  // The outermost frame (the thread's start) may report no address.
  if (walk.n > 1 && walk.out[walk.n - 1] == nullptr) --walk.n;
  return walk.n;
}
#endif

namespace diagnostics {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool ProfilingAvailable() {
#ifdef GBT_PROFILING
  return true;
#else
  return false;
#endif
}

#ifdef GBT_PROFILING
base::Result<std::string> CpuProfile(std::chrono::seconds duration,
                                     const std::function<void(std::chrono::seconds)>& wait) {
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (state.enabled) return base::Errorf("cpu profiling already in use");
  char path[] = "/tmp/gbt-cpu-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return base::Errorf("cpu profile file: {}", std::strerror(errno));
  ::close(fd);
  if (ProfilerStart(path) == 0) {
    ::unlink(path);
    return base::Errorf("cpu profiling already in use");
  }
  wait(duration);
  ProfilerStop();
  std::string data = ReadAll(path);
  ::unlink(path);
  return data;
}

base::Result<std::string> HeapProfile() {
  std::string out;
  MallocExtension::instance()->GetHeapSample(&out);
  return out;
}

int64_t EnableHeapSampling(int64_t periodBytes) {
  using FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead::FLAGS_tcmalloc_sample_parameter;
  if (&FLAGS_tcmalloc_sample_parameter == nullptr) return 0;
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER") == nullptr) FLAGS_tcmalloc_sample_parameter = periodBytes;
  return FLAGS_tcmalloc_sample_parameter;
}

void ReleaseFreeMemory() {
  MallocExtension::instance()->MarkThreadIdle();
  MallocExtension::instance()->ReleaseFreeMemory();
}
#else
base::Result<std::string> CpuProfile(std::chrono::seconds, const std::function<void(std::chrono::seconds)>&) {
  return base::Errorf("cpu profiling not built in");
}

base::Result<std::string> HeapProfile() { return base::Errorf("heap profiling not built in"); }

int64_t EnableHeapSampling(int64_t) { return 0; }

void ReleaseFreeMemory() {}
#endif

std::string Cmdline() {
  std::string raw = ReadAll("/proc/self/cmdline");
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return raw;
}

std::string ThreadDump() {
  struct Thread {
    std::string tid, name, state;
  };
  std::vector<Thread> threads;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string base = fmt::format("/proc/self/task/{}/", e->d_name);
      std::string name = ReadAll(base + "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      // stat: "tid (comm) S ...": the state follows the last ')' (a name may hold parentheses).
      std::string stat = ReadAll(base + "stat");
      std::string state = "?";
      if (size_t p = stat.rfind(')'); p != std::string::npos && p + 2 < stat.size()) state = stat.substr(p + 2, 1);
      threads.push_back({e->d_name, std::move(name), std::move(state)});
    }
    ::closedir(dir);
  }
  std::string out = fmt::format("threads: {}\n", threads.size());
  for (const Thread& t : threads) fmt::format_to(std::back_inserter(out), "{} {} {}\n", t.tid, t.name, t.state);
  return out;
}

}  // namespace diagnostics
