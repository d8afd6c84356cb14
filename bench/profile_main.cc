// A fixed amount of work for an instruction-counting profiler, which gives
// repeatable figures where wall-clock time is noisy:
//
//   valgrind --tool=callgrind --dump-before=MeasuredRun
//       --dump-after=MeasuredRun
//       build/bench/orvane_bench_profile process 2000 --shape general
//
// Modes: "process" (CS_Process on N requests), "process-cold" (the same,
// with the caches filled with other data before each request, as when a
// host does other work between calls; a cache simulation then shows which
// of the library's data each request must fetch), "floor" (the JSON floor
// on the same requests), "prepare" (CS_Prepare N times) and "prepare-floor"
// (PrepareFloor N times). `--shape` names the benchmark data set (default
// "rare"); only that one is built; `--nac` takes its NAC requests. Only
// MeasuredRun is to be collected: building the data set and the requests
// before it also calls CS_Prepare and CS_Process.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_environment.h"

using orvane::bench::BenchEnvironment;
using orvane::bench::PreparedShape;

namespace {

const std::vector<std::string> kModes = {"process", "process-cold", "floor",
                                         "prepare", "prepare-floor"};

}  // namespace

// Named without mangling so the profiler's toggle can find it.
extern "C" __attribute__((noinline)) long MeasuredRun(
    const char* modeName, const PreparedShape* shape, bool nac, long count) {
  const std::string_view mode = modeName;
  const auto& set = nac ? shape->nac() : shape->apc();
  std::vector<char> buffer(BenchEnvironment::kBufferSize);
  // Larger than the first two cache levels.
  std::vector<char> other(std::size_t{2} << 20, 1);
  long checksum = 0;
  for (long i = 0; i < count; ++i) {
    const std::size_t k = static_cast<std::size_t>(i) % set.requests.size();
    if (mode == "process-cold") {
      for (std::size_t at = 0; at < other.size(); at += 64)
        checksum += other[at]++;
      checksum += shape->module().CS_Process(0, set.requests[k].c_str(),
                                             buffer.data(), buffer.size());
    } else if (mode == "process") {
      checksum += shape->module().CS_Process(0, set.requests[k].c_str(),
                                             buffer.data(), buffer.size());
    } else if (mode == "floor") {
      checksum +=
          orvane::bench::ProcessFloor(set.requests[k], *set.answerDocuments[k],
                                      buffer.data(), buffer.size());
    } else if (mode == "prepare") {
      checksum += shape->module().CS_Prepare(shape->folder().c_str());
    } else {
      checksum +=
          static_cast<long>(orvane::bench::PrepareFloor(shape->folder()));
    }
  }
  return checksum;
}

int main(int argc, char** argv) {
  CLI::App app{"A fixed amount of grouping work for a profiler"};
  std::string mode;
  long count = 1000;
  std::string shapeName = BenchEnvironment::ShapeNames().front();
  app.add_option("mode", mode, "what to run")
      ->required()
      ->check(CLI::IsMember(kModes));
  app.add_option("count", count, "how many times")
      ->check(CLI::Range(1L, 100000000L));
  bool nac = false;
  app.add_flag("--nac", nac, "the NAC requests rather than the APC ones");
  app.add_option("--shape", shapeName, "the benchmark data set")
      ->check(CLI::IsMember(BenchEnvironment::ShapeNames()));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help is not a wrong command line; everything else is, as with the
    // other tools.
    const int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }
  const PreparedShape& shape = BenchEnvironment::Get().Shape(shapeName);
  const long checksum = MeasuredRun(mode.c_str(), &shape, nac, count);
  std::printf("%s x %ld on %s%s: checksum %ld\n", mode.c_str(), count,
              shapeName.c_str(), nac ? " (NAC)" : "", checksum);
  return 0;
}
