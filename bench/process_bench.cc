// CS_Process per spell on the national-scale data, against the floor of
// reading the request and writing the answer with RapidJSON. Both run on the
// same generated requests in the same program.

#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_environment.h"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

const RequestSet& SetFor(int64_t mode) {
  return mode == 0 ? BenchEnvironment::Get().apc()
                   : BenchEnvironment::Get().nac();
}

void SetSizeCounters(benchmark::State& state, const RequestSet& set) {
  const double spells = static_cast<double>(set.requests.size());
  state.counters["request_bytes"] =
      static_cast<double>(set.requestBytes) / spells;
  state.counters["answer_bytes"] =
      static_cast<double>(set.answerBytes) / spells;
}

void BM_ProcessLibrary(benchmark::State& state) {
  const RequestSet& set = SetFor(state.range(0));
  const auto& module = BenchEnvironment::Get().module();
  std::vector<char> buffer(BenchEnvironment::kBufferSize);
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& request = set.requests[next];
    benchmark::DoNotOptimize(
        module.CS_Process(0, request.c_str(), buffer.data(), buffer.size()));
    next = next + 1 == set.requests.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
  SetSizeCounters(state, set);
}

void BM_ProcessFloor(benchmark::State& state) {
  const RequestSet& set = SetFor(state.range(0));
  std::vector<char> buffer(BenchEnvironment::kBufferSize);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ProcessFloor(set.requests[next],
                                          *set.answerDocuments[next],
                                          buffer.data(), buffer.size()));
    next = next + 1 == set.requests.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
  SetSizeCounters(state, set);
}

// Library and floor in turn over the same batch, so that whatever else the
// machine is doing weighs on both alike; the ratio is the figure the target
// is stated in.
void BM_ProcessVersusFloor(benchmark::State& state) {
  const RequestSet& set = SetFor(state.range(0));
  const auto& module = BenchEnvironment::Get().module();
  std::vector<char> buffer(BenchEnvironment::kBufferSize);
  constexpr std::size_t kBatch = 128;
  Clock::duration library{};
  Clock::duration floor{};
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t first = next;
    const auto start = Clock::now();
    for (std::size_t k = 0; k < kBatch; ++k) {
      const std::string& request =
          set.requests[(first + k) % set.requests.size()];
      benchmark::DoNotOptimize(
          module.CS_Process(0, request.c_str(), buffer.data(), buffer.size()));
    }
    const auto middle = Clock::now();
    for (std::size_t k = 0; k < kBatch; ++k) {
      const std::size_t i = (first + k) % set.requests.size();
      benchmark::DoNotOptimize(ProcessFloor(set.requests[i],
                                            *set.answerDocuments[i],
                                            buffer.data(), buffer.size()));
    }
    const auto end = Clock::now();
    library += middle - start;
    floor += end - middle;
    next = (first + kBatch) % set.requests.size();
  }
  const double spells = static_cast<double>(state.iterations() * kBatch);
  const double libraryNs =
      std::chrono::duration<double, std::nano>(library).count() / spells;
  const double floorNs =
      std::chrono::duration<double, std::nano>(floor).count() / spells;
  state.counters["library_ns"] = libraryNs;
  state.counters["floor_ns"] = floorNs;
  state.counters["ratio"] = libraryNs / floorNs;
  SetSizeCounters(state, set);
}

BENCHMARK(BM_ProcessLibrary)->ArgName("nac")->Arg(0)->Arg(1);
BENCHMARK(BM_ProcessFloor)->ArgName("nac")->Arg(0)->Arg(1);
BENCHMARK(BM_ProcessVersusFloor)->ArgName("nac")->Arg(0)->Arg(1);

}  // namespace
}  // namespace orvane::bench
