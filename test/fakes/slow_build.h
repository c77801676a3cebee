#pragma once

// How many times longer a test waits for the code under test in this build. ThreadSanitizer runs the
// program 5 to 15 times slower than an ordinary build, so waits sized for an ordinary build (short, so
// make test stays fast) would fail there without any fault; only the ThreadSanitizer tree waits longer.
namespace fakes {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowBuild = 10;
#else
inline constexpr int kSlowBuild = 1;
#endif

}  // namespace fakes
