// CS_Prepare of the national-scale folder against its floor: deciphering the
// same six files and splitting them into records. The library's own reader,
// run over the files without building any table, shows how the difference
// divides between reading and building.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "bench/bench_environment.h"
#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_data.h"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

void SetFileCounters(benchmark::State& state) {
  uint64_t bytes = 0;
  for (const std::string& name : ReferenceFileNames()) {
    bytes +=
        std::filesystem::file_size(BenchEnvironment::Get().folder() + name);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

bool Prepare() {
  const BenchEnvironment& environment = BenchEnvironment::Get();
  return environment.module().CS_Prepare(environment.folder().c_str());
}

void BM_PrepareLibrary(benchmark::State& state) {
  for (auto _ : state) {
    if (!Prepare()) {
      state.SkipWithError("CS_Prepare failed");
      break;
    }
  }
  SetFileCounters(state);
}

void BM_PrepareFloor(benchmark::State& state) {
  uint64_t records = 0;
  for (auto _ : state) {
    records = PrepareFloor(BenchEnvironment::Get().folder());
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  SetFileCounters(state);
}

// The library's reader alone, every field of every record copied out as the
// loaders receive them.
uint64_t ReadWithLibraryReader(const std::string& folder) {
  uint64_t records = 0;
  for (const std::string& name : ReferenceFileNames()) {
    EncryptedCsvReader reader;
    CsvReaderOptions options;
    options.skipHeader = name == "TriggerAndRulesToHrg.csv.enc";
    if (!reader.Open(folder + name, ReferenceDataKey(), options)) continue;
    while (reader.NextRecord() > 0) ++records;
  }
  return records;
}

void BM_PrepareReaderOnly(benchmark::State& state) {
  uint64_t records = 0;
  for (auto _ : state) {
    records = ReadWithLibraryReader(BenchEnvironment::Get().folder());
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  SetFileCounters(state);
}

// Library and floor in turn, as for processing.
void BM_PrepareVersusFloor(benchmark::State& state) {
  Clock::duration library{};
  Clock::duration floor{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!Prepare()) {
      state.SkipWithError("CS_Prepare failed");
      break;
    }
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(PrepareFloor(BenchEnvironment::Get().folder()));
    const auto end = Clock::now();
    library += middle - start;
    floor += end - middle;
  }
  const double runs = static_cast<double>(state.iterations());
  const double libraryMs =
      std::chrono::duration<double, std::milli>(library).count() / runs;
  const double floorMs =
      std::chrono::duration<double, std::milli>(floor).count() / runs;
  state.counters["library_ms"] = libraryMs;
  state.counters["floor_ms"] = floorMs;
  state.counters["ratio"] = libraryMs / floorMs;
}

BENCHMARK(BM_PrepareLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareReaderOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareVersusFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::bench
