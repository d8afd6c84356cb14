// The main of every benchmark program. The environment is built before any
// benchmark runs, so that its set-up (generating the data set, preparing the
// module, answering every request once) is timed by none of them, and so
// that preparation never overlaps the threads of a concurrent benchmark.

#include <benchmark/benchmark.h>

#include "bench/bench_environment.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orvane::bench::BenchEnvironment::Get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
