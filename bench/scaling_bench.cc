// Concurrent CS_Process calls on 1, 2, 4 and 8 threads, each thread with its
// own buffer and its own place in the request set. The floor runs the same
// way, to tell what the library loses from what the machine loses (memory
// bandwidth, the allocator, other load).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_environment.h"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Spells per second of the one-thread run of each benchmark, which runs
// before the others; the efficiency at n threads is the rate at n divided by
// n times this.
std::atomic<double> libraryOneThreadRate{0};
std::atomic<double> floorOneThreadRate{0};

template <typename Call>
void RunThreads(benchmark::State& state, std::atomic<double>& oneThreadRate,
                Call&& call) {
  const RequestSet& set = BenchEnvironment::Get().apc();
  std::vector<char> buffer(BenchEnvironment::kBufferSize);
  const std::size_t size = set.requests.size();
  std::size_t next = static_cast<std::size_t>(state.thread_index()) *
                     (size / static_cast<std::size_t>(state.threads())) % size;
  // From the first iteration, which every thread starts together, to the
  // end of the loop, which every thread leaves together: the wall time of
  // the whole batch, bound by the slowest thread.
  Clock::time_point start;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      start = Clock::now();
      first = false;
    }
    benchmark::DoNotOptimize(call(set, next, buffer));
    next = next + 1 == size ? 0 : next + 1;
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  // Only the first thread reports, so the summed counters are its values.
  if (state.thread_index() != 0) return;
  const double rate =
      static_cast<double>(state.iterations() * state.threads()) / seconds;
  if (state.threads() == 1) oneThreadRate = rate;
  const double base = oneThreadRate.load();
  state.counters["spells_per_second"] = rate;
  state.counters["efficiency"] =
      base > 0 ? rate / (base * state.threads()) : 0.0;
  state.counters["cores"] =
      static_cast<double>(std::thread::hardware_concurrency());
}

void BM_ProcessThreads(benchmark::State& state) {
  const auto& module = BenchEnvironment::Get().module();
  RunThreads(state, libraryOneThreadRate,
             [&module](const RequestSet& set, std::size_t i,
                       std::vector<char>& buffer) {
               return module.CS_Process(0, set.requests[i].c_str(),
                                        buffer.data(), buffer.size());
             });
}

void BM_FloorThreads(benchmark::State& state) {
  RunThreads(
      state, floorOneThreadRate,
      [](const RequestSet& set, std::size_t i, std::vector<char>& buffer) {
        return ProcessFloor(set.requests[i], *set.answerDocuments[i],
                            buffer.data(), buffer.size());
      });
}

BENCHMARK(BM_ProcessThreads)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_FloorThreads)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
}  // namespace orvane::bench
