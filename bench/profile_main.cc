// A fixed amount of work for an instruction-counting profiler, which gives
// repeatable figures where wall-clock time is noisy:
//
//   valgrind --tool=callgrind --toggle-collect=MeasuredRun
//       build/bench/orvane_bench_profile process 2000
//
// Modes: "process" (CS_Process on N requests), "process-cold" (the same,
// with the caches filled with other data before each request, as when a
// host does other work between calls; a cache simulation then shows which
// of the library's data each request must fetch), "floor" (the JSON floor
// on the same requests), "prepare" (CS_Prepare N times) and "prepare-floor"
// (PrepareFloor N times). Only MeasuredRun is to be collected: building the
// data set and the requests before it also calls CS_Prepare and CS_Process.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_environment.h"

using orvane::bench::BenchEnvironment;

// Named without mangling so the profiler's toggle can find it.
extern "C" __attribute__((noinline)) long MeasuredRun(const char* modeName,
                                                      long count) {
  const std::string_view mode = modeName;
  const BenchEnvironment& environment = BenchEnvironment::Get();
  const auto& set = environment.apc();
  std::vector<char> buffer(BenchEnvironment::kBufferSize);
  // Larger than the first two cache levels.
  std::vector<char> other(std::size_t{2} << 20, 1);
  long checksum = 0;
  for (long i = 0; i < count; ++i) {
    const std::size_t k = static_cast<std::size_t>(i) % set.requests.size();
    if (mode == "process-cold") {
      for (std::size_t at = 0; at < other.size(); at += 64)
        checksum += other[at]++;
      checksum += environment.module().CS_Process(0, set.requests[k].c_str(),
                                                  buffer.data(), buffer.size());
    } else if (mode == "process") {
      checksum += environment.module().CS_Process(0, set.requests[k].c_str(),
                                                  buffer.data(), buffer.size());
    } else if (mode == "floor") {
      checksum +=
          orvane::bench::ProcessFloor(set.requests[k], *set.answerDocuments[k],
                                      buffer.data(), buffer.size());
    } else if (mode == "prepare") {
      checksum += environment.module().CS_Prepare(environment.folder().c_str());
    } else {
      checksum +=
          static_cast<long>(orvane::bench::PrepareFloor(environment.folder()));
    }
  }
  return checksum;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr,
                 "usage: orvane_bench_profile process|process-cold|floor|"
                 "prepare|prepare-floor [COUNT]\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  char* end = nullptr;
  const long count = argc == 3 ? std::strtol(argv[2], &end, 10) : 1000;
  if (count <= 0 || (argc == 3 && *end != '\0')) {
    std::fprintf(stderr,
                 "orvane_bench_profile: COUNT must be a positive number\n");
    return 2;
  }
  if (mode != "process" && mode != "process-cold" && mode != "floor" &&
      mode != "prepare" && mode != "prepare-floor") {
    std::fprintf(stderr, "orvane_bench_profile: unknown mode %s\n", argv[1]);
    return 2;
  }
  orvane::bench::BenchEnvironment::Get();
  const long checksum = MeasuredRun(argv[1], count);
  std::printf("%s x %ld: checksum %ld\n", argv[1], count, checksum);
  return 0;
}
