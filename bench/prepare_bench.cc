// CS_Prepare of each benchmark data set's folder against its floor:
// deciphering the same six files and splitting them into records. The
// library's own reader, run over the files without building any table, shows
// how the difference divides between reading and building.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench/bench_environment.h"
#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_data.h"
#include "referencedata/reference_files.h"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

const PreparedShape& ShapeOf(const std::string& name) {
  return BenchEnvironment::Get().Shape(name);
}

void SetFileCounters(benchmark::State& state, const PreparedShape& shape) {
  uint64_t bytes = 0;
  for (const ReferenceFile& file : kReferenceFiles) {
    // Sizes are those of the enciphered files on disk, the same for library, floor and reader, so
    // their byte rates compare directly. This overload of file_size throws if a file is missing.
    bytes += std::filesystem::file_size(shape.folder() + file.name);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  // The library expects the total over the whole run, so the folder's size is multiplied by the
  // iterations; the call therefore belongs after the timing loop.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

bool Prepare(const PreparedShape& shape) {
  return shape.module().CS_Prepare(shape.folder().c_str());
}

void BM_PrepareLibrary(benchmark::State& state, const std::string& name) {
  const PreparedShape& shape = ShapeOf(name);
  for (auto _ : state) {
    if (!Prepare(shape)) {
      // SkipWithError marks the run as failed but does not leave the loop, hence the break.
      state.SkipWithError("CS_Prepare failed");
      break;
    }
  }
  SetFileCounters(state, shape);
}

void BM_PrepareFloor(benchmark::State& state, const std::string& name) {
  const PreparedShape& shape = ShapeOf(name);
  // Declared outside the loop so that the last pass's count can be reported afterwards.
  uint64_t records = 0;
  for (auto _ : state) {
    records = PrepareFloor(shape.folder());
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  SetFileCounters(state, shape);
}

// The library's reader alone, every field of every record copied out as the
// loaders receive them.
uint64_t ReadWithLibraryReader(const std::string& folder) {
  uint64_t records = 0;
  for (const ReferenceFile& file : kReferenceFiles) {
    // Each file gets a fresh reader, and its own header setting decides whether the first line
    // counts as a record. A file that does not open adds nothing, and a NextRecord result of 0 or
    // less ends the file.
    EncryptedCsvReader reader;
    CsvReaderOptions options;
    options.skipHeader = file.skipsHeader;
    if (!reader.Open(folder + file.name, ReferenceDataKey(), options)) {
      continue;
    }
    while (reader.NextRecord() > 0) ++records;
  }
  return records;
}

void BM_PrepareReaderOnly(benchmark::State& state, const std::string& name) {
  const PreparedShape& shape = ShapeOf(name);
  uint64_t records = 0;
  for (auto _ : state) {
    records = ReadWithLibraryReader(shape.folder());
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  SetFileCounters(state, shape);
}

// Library and floor in turn, as for processing.
void BM_PrepareVersusFloor(benchmark::State& state, const std::string& name) {
  const PreparedShape& shape = ShapeOf(name);
  // The braces start both sums at zero; a plain declaration would leave them indeterminate.
  Clock::duration library{};
  Clock::duration floor{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!Prepare(shape)) {
      state.SkipWithError("CS_Prepare failed");
      break;
    }
    // One time stamp ends the library's share and starts the floor's, so no time falls between the
    // two.
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(PrepareFloor(shape.folder()));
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
  // Both means are over the same iterations, so 30 ms against 12 ms gives 2.5. The benchmark's own
  // time column covers both parts together.
  state.counters["ratio"] = libraryMs / floorMs;
}

// Registered per data set: "BM_PrepareVersusFloor/general-x4".
const bool kRegistered = [] {
  // Runs while the program's static objects are initialised, so the benchmarks are registered
  // before main starts them.
  for (const std::string& shape : BenchEnvironment::ShapeNames()) {
    // make_pair turns the literals and functions into pointers, which gives all four pairs one
    // type, as the braced list requires. A function added here needs the same signature.
    for (const auto& [name, function] :
         {std::make_pair("BM_PrepareLibrary/", BM_PrepareLibrary),
          std::make_pair("BM_PrepareFloor/", BM_PrepareFloor),
          std::make_pair("BM_PrepareReaderOnly/", BM_PrepareReaderOnly),
          std::make_pair("BM_PrepareVersusFloor/", BM_PrepareVersusFloor)}) {
      benchmark::RegisterBenchmark((name + shape).c_str(), function, shape)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace orvane::bench
