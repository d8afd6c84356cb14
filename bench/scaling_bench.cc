// Concurrent CS_Process calls on 1, 2, 4 and 8 threads, each thread with its
// own buffer and its own place in the request set, for the rare and the
// general data sets. The floor runs the same way, to tell what the library
// loses from what the machine loses (memory bandwidth, the allocator, other
// load).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_environment.h"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The data sets measured here: the general tables at scale 1 stand for the
// larger scales, which only take longer.
const char* const kShapes[] = {"rare", "general"};

// Spells per second of the one-thread run of one benchmark on one data set,
// which runs before the others; the efficiency at n threads is the rate at n
// divided by n times this.
using OneThreadRate = std::shared_ptr<std::atomic<double>>;

template <typename Call>
void RunThreads(benchmark::State& state, const RequestSet& set,
                std::atomic<double>& oneThreadRate, Call&& call) {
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

void BM_ProcessThreads(benchmark::State& state, const std::string& name,
                       const OneThreadRate& oneThreadRate) {
  const PreparedShape& shape = BenchEnvironment::Get().Shape(name);
  const auto& module = shape.module();
  RunThreads(state, shape.apc(), *oneThreadRate,
             [&module](const RequestSet& set, std::size_t i,
                       std::vector<char>& buffer) {
               return module.CS_Process(0, set.requests[i].c_str(),
                                        buffer.data(), buffer.size());
             });
}

void BM_FloorThreads(benchmark::State& state, const std::string& name,
                     const OneThreadRate& oneThreadRate) {
  const PreparedShape& shape = BenchEnvironment::Get().Shape(name);
  RunThreads(
      state, shape.apc(), *oneThreadRate,
      [](const RequestSet& set, std::size_t i, std::vector<char>& buffer) {
        return ProcessFloor(set.requests[i], *set.answerDocuments[i],
                            buffer.data(), buffer.size());
      });
}

// Registered per data set: "BM_ProcessThreads/general/real_time/threads:8".
const bool kRegistered = [] {
  for (const std::string shape : kShapes) {
    for (const auto& [name, function] :
         {std::make_pair("BM_ProcessThreads/", BM_ProcessThreads),
          std::make_pair("BM_FloorThreads/", BM_FloorThreads)}) {
      benchmark::RegisterBenchmark((name + shape).c_str(), function, shape,
                                   std::make_shared<std::atomic<double>>(0.0))
          ->Threads(1)
          ->Threads(2)
          ->Threads(4)
          ->Threads(8)
          ->UseRealTime()
          ->MinTime(1.0);
    }
  }
  return true;
}();

}  // namespace
}  // namespace orvane::bench
