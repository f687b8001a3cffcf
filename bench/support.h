// What the benchmark programs share: the Google Benchmark start (the registered benchmarks
// run first, the program's own summary lines follow), the clock and the way out.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace veyra::bench {

// Runs the registered benchmarks with the command line's options; false when the
// command line holds an option the library does not know (it has said so).
inline bool RunRegisteredBenchmarks(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

// Ends the program: "<program>: <why>" on standard error, exit code 1.
[[noreturn]] inline void Die(std::string_view program, const std::string& why) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), why.c_str());
  std::exit(1);
}

// The monotonic clock in nanoseconds.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace veyra::bench
