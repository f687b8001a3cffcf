// The Google Benchmark start of the programs built on it: the registered benchmarks run
// first, the program's own summary lines follow.
#pragma once

#include <benchmark/benchmark.h>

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

}  // namespace veyra::bench
