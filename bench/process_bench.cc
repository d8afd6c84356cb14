// CS_Process per spell on each benchmark data set, against the floor of
// reading the request and writing the answer with RapidJSON. Both run on the
// same generated requests in the same program. BM_TableGrowth groups the
// same requests against the general tables at scales 1, 2 and 4.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_environment.h"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Spells per turn of the interleaved loops.
constexpr std::size_t kBatch = 128;

const PreparedShape& ShapeOf(const std::string& name) {
  return BenchEnvironment::Get().Shape(name);
}

void SetSizeCounters(benchmark::State& state, const RequestSet& set) {
  const double spells = static_cast<double>(set.requests.size());
  state.counters["request_bytes"] =
      static_cast<double>(set.requestBytes) / spells;
  state.counters["answer_bytes"] =
      static_cast<double>(set.answerBytes) / spells;
}

void BM_ProcessLibrary(benchmark::State& state, const std::string& shape) {
  const PreparedShape& prepared = ShapeOf(shape);
  const RequestSet& set = prepared.requests(state.range(0));
  const auto& module = prepared.module();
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

void BM_ProcessFloor(benchmark::State& state, const std::string& shape) {
  const RequestSet& set = ShapeOf(shape).requests(state.range(0));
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

Clock::duration TimeLibrary(const PreparedShape& shape, const RequestSet& set,
                            std::size_t first, std::vector<char>& buffer) {
  const auto start = Clock::now();
  for (std::size_t k = 0; k < kBatch; ++k) {
    const std::string& request =
        set.requests[(first + k) % set.requests.size()];
    benchmark::DoNotOptimize(shape.module().CS_Process(
        0, request.c_str(), buffer.data(), buffer.size()));
  }
  return Clock::now() - start;
}

Clock::duration TimeFloor(const RequestSet& set, std::size_t first,
                          std::vector<char>& buffer) {
  const auto start = Clock::now();
  for (std::size_t k = 0; k < kBatch; ++k) {
    const std::size_t i = (first + k) % set.requests.size();
    benchmark::DoNotOptimize(ProcessFloor(set.requests[i],
                                          *set.answerDocuments[i],
                                          buffer.data(), buffer.size()));
  }
  return Clock::now() - start;
}

double NanosecondsPerSpell(Clock::duration total,
                           const benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(total).count() /
         (static_cast<double>(state.iterations()) *
          static_cast<double>(kBatch));
}

// Library and floor in turn over the same batch, so that whatever else the
// machine is doing weighs on both alike; the ratio is the figure the target
// is stated in.
void BM_ProcessVersusFloor(benchmark::State& state, const std::string& shape) {
  const PreparedShape& prepared = ShapeOf(shape);
  const RequestSet& set = prepared.requests(state.range(0));
  std::vector<char> buffer(BenchEnvironment::kBufferSize);
  Clock::duration library{};
  Clock::duration floor{};
  std::size_t next = 0;
  for (auto _ : state) {
    library += TimeLibrary(prepared, set, next, buffer);
    floor += TimeFloor(set, next, buffer);
    next = (next + kBatch) % set.requests.size();
  }
  const double libraryNs = NanosecondsPerSpell(library, state);
  const double floorNs = NanosecondsPerSpell(floor, state);
  state.counters["library_ns"] = libraryNs;
  state.counters["floor_ns"] = floorNs;
  state.counters["ratio"] = libraryNs / floorNs;
  SetSizeCounters(state, set);
}

// The same requests against tables of 1, 2 and 4 times the rules and
// trigger keys (same lists, same codes), each scale in turn over the same
// batch as above. `growth_xN` is the time per spell at scale N over that at
// scale 1; `ratio_xN` the time at scale N over the floor.
void BM_TableGrowth(benchmark::State& state) {
  const auto& growth = BenchEnvironment::TableGrowth();
  std::vector<const PreparedShape*> scales;
  for (const auto& [name, scale] : growth) scales.push_back(&ShapeOf(name));
  const RequestSet& floorSet = scales.front()->requests(state.range(0));
  std::vector<char> buffer(BenchEnvironment::kBufferSize);
  std::vector<Clock::duration> library(scales.size());
  Clock::duration floor{};
  std::size_t next = 0;
  for (auto _ : state) {
    for (std::size_t s = 0; s < scales.size(); ++s) {
      library[s] += TimeLibrary(*scales[s], scales[s]->requests(state.range(0)),
                                next, buffer);
    }
    floor += TimeFloor(floorSet, next, buffer);
    next = (next + kBatch) % floorSet.requests.size();
  }
  const double floorNs = NanosecondsPerSpell(floor, state);
  const double baseNs = NanosecondsPerSpell(library.front(), state);
  state.counters["floor_ns"] = floorNs;
  for (std::size_t s = 0; s < scales.size(); ++s) {
    const std::string suffix = "_x" + std::to_string(growth[s].second);
    const double ns = NanosecondsPerSpell(library[s], state);
    state.counters["library_ns" + suffix] = ns;
    state.counters["growth" + suffix] = ns / baseNs;
    state.counters["ratio" + suffix] = ns / floorNs;
  }
}

// Registered per data set: "BM_ProcessVersusFloor/general/nac:0".
const bool kRegistered = [] {
  for (const std::string& shape : BenchEnvironment::ShapeNames()) {
    benchmark::RegisterBenchmark(("BM_ProcessLibrary/" + shape).c_str(),
                                 BM_ProcessLibrary, shape)
        ->ArgName("nac")
        ->Arg(0)
        ->Arg(1);
    benchmark::RegisterBenchmark(("BM_ProcessFloor/" + shape).c_str(),
                                 BM_ProcessFloor, shape)
        ->ArgName("nac")
        ->Arg(0)
        ->Arg(1);
    benchmark::RegisterBenchmark(("BM_ProcessVersusFloor/" + shape).c_str(),
                                 BM_ProcessVersusFloor, shape)
        ->ArgName("nac")
        ->Arg(0)
        ->Arg(1);
  }
  // Long enough to cover a good part of the requests at every scale.
  benchmark::RegisterBenchmark("BM_TableGrowth", BM_TableGrowth)
      ->ArgName("nac")
      ->Arg(0)
      ->Arg(1)
      ->MinTime(2.0);
  return true;
}();

}  // namespace
}  // namespace orvane::bench
