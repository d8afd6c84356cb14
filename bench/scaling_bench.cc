// Concurrent CS_Process calls on 2, 4 and 8 threads against one thread, for
// the rare and the general data sets, each thread with its own buffer and its
// own place in the request set. The floor runs the same way, to tell what the
// library loses from what the machine loses (memory bandwidth, the clock of
// many busy cores, other load).
//
// The machine this runs on is shared, and its speed moves by a third from one
// minute to the next, and by more from one tenth of a second to the next: a
// one-thread rate taken once, before the many-thread runs, made the
// efficiency a measure of how the minutes differed. So each benchmark runs
// rounds of short phases back to back (the library alone, the library on n
// threads, the floor alone, the floor on n threads, then a loop of
// arithmetic that touches no memory, alone and on n threads). Other work only
// ever slows a phase down, so the fastest phase of each kind is the nearest to
// what a quiet machine does: `efficiency` is the best n-thread rate over n
// times the best one-thread rate. The median of the rounds' own ratios and
// their range are reported beside it, to show how much the machine moved.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_environment.h"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The data sets measured here: the general tables at scale 1 stand for the
// larger scales, which only take longer.
const char* const kShapes[] = {"rare", "general"};
const int kThreadCounts[] = {2, 4, 8};

constexpr int kRounds = 15;
constexpr auto kPhase = std::chrono::milliseconds(100);
// About 4 us a call on the development machine.
constexpr int kComputeSteps = 4000;

// One thread's count of calls, on a cache line of its own so that counting
// costs the other threads nothing.
struct alignas(64) CallCount {
  uint64_t calls = 0;
};

// Calls `call` on `threads` threads at once for about kPhase and answers
// the calls per second of all of them together. The threads start together
// and are told to stop together; a call under way when they are told is
// counted, which is one call in some hundred thousand.
template <typename Call>
double CallsPerSecond(const RequestSet& set, int threads, const Call& call) {
  const std::size_t size = set.requests.size();
  std::vector<CallCount> counts(static_cast<std::size_t>(threads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> crew;
  crew.reserve(counts.size());
  for (std::size_t t = 0; t < counts.size(); ++t) {
    crew.emplace_back([&, t] {
      std::vector<char> buffer(BenchEnvironment::kBufferSize);
      std::size_t next = t * (size / counts.size()) % size;
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      uint64_t calls = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        benchmark::DoNotOptimize(call(set, next, buffer));
        next = next + 1 == size ? 0 : next + 1;
        ++calls;
      }
      counts[t].calls = calls;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(kPhase);
  stop.store(true, std::memory_order_relaxed);
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  for (std::thread& thread : crew) thread.join();
  uint64_t calls = 0;
  for (const CallCount& count : counts) calls += count.calls;
  return static_cast<double>(calls) / seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle]
                                : (values[middle - 1] + values[middle]) / 2;
}

// The rates and efficiencies of one program (library or floor) over the
// rounds.
struct Rounds {
  std::vector<double> alone;
  std::vector<double> together;
  std::vector<double> efficiency;

  template <typename Call>
  void Add(const RequestSet& set, int threads, const Call& call) {
    const double one = CallsPerSecond(set, 1, call);
    const double many = CallsPerSecond(set, threads, call);
    alone.push_back(one);
    together.push_back(many);
    efficiency.push_back(many / (one * threads));
  }

  void Report(benchmark::State& state, const std::string& prefix,
              int threads) const {
    const double bestTogether =
        *std::max_element(together.begin(), together.end());
    const double bestAlone = *std::max_element(alone.begin(), alone.end());
    state.counters[prefix + "spells_per_second"] = bestTogether;
    state.counters[prefix + "one_thread_spells_per_second"] = bestAlone;
    state.counters[prefix + "efficiency"] =
        bestTogether / (bestAlone * threads);
    state.counters[prefix + "efficiency_median"] = Median(efficiency);
    state.counters[prefix + "efficiency_low"] =
        *std::min_element(efficiency.begin(), efficiency.end());
    state.counters[prefix + "efficiency_high"] =
        *std::max_element(efficiency.begin(), efficiency.end());
  }
};

void BM_Scaling(benchmark::State& state, const std::string& name, int threads) {
  const PreparedShape& shape = BenchEnvironment::Get().Shape(name);
  const auto& module = shape.module();
  const auto library = [&module](const RequestSet& set, std::size_t i,
                                 std::vector<char>& buffer) {
    return module.CS_Process(0, set.requests[i].c_str(), buffer.data(),
                             buffer.size());
  };
  const auto floor = [](const RequestSet& set, std::size_t i,
                        std::vector<char>& buffer) {
    return ProcessFloor(set.requests[i], *set.answerDocuments[i], buffer.data(),
                        buffer.size());
  };
  // Arithmetic in registers, a few microseconds a call like a spell: it
  // touches no memory, so what it loses at n threads is cores the machine
  // did not give, where what the floor loses beyond it is memory.
  const auto compute = [](const RequestSet& /*set*/, std::size_t i,
                          std::vector<char>& /*buffer*/) {
    uint64_t x = i + 1;
    for (int k = 0; k < kComputeSteps; ++k) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      x ^= x >> 29;
    }
    return x;
  };
  Rounds libraryRounds;
  Rounds floorRounds;
  Rounds computeRounds;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      libraryRounds.Add(shape.apc(), threads, library);
      floorRounds.Add(shape.apc(), threads, floor);
      computeRounds.Add(shape.apc(), threads, compute);
    }
  }
  libraryRounds.Report(state, "", threads);
  floorRounds.Report(state, "floor_", threads);
  computeRounds.Report(state, "compute_", threads);
  state.counters["threads"] = threads;
  state.counters["rounds"] = kRounds;
  state.counters["cores"] =
      static_cast<double>(std::thread::hardware_concurrency());
}

// Registered per data set and thread count: "BM_Scaling/general/threads:8".
const bool kRegistered = [] {
  for (const std::string shape : kShapes) {
    for (const int threads : kThreadCounts) {
      benchmark::RegisterBenchmark(
          ("BM_Scaling/" + shape + "/threads:" + std::to_string(threads))
              .c_str(),
          BM_Scaling, shape, threads)
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace orvane::bench
