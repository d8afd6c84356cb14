// The main of every benchmark program. The environment is built before any
// benchmark runs, so that its set-up (generating the data sets, preparing a
// module for each, answering every request once) is timed by none of them,
// and so that preparation never overlaps the threads of a concurrent
// benchmark. What each data set holds goes into the output's context, where
// bench/report.py reads it.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_environment.h"

namespace {

std::string Describe(const orvane::bench::NationalReferenceData::Summary& s) {
  char text[200];
  std::snprintf(
      text, sizeof text,
      "trigger_keys=%lld groups=%lld trigger_rows=%lld "
      "rule_ids=%lld rule_rows=%lld named_lists=%lld",
      static_cast<long long>(s.triggerKeys), static_cast<long long>(s.groups),
      static_cast<long long>(s.triggerRows), static_cast<long long>(s.ruleIds),
      static_cast<long long>(s.ruleRows), static_cast<long long>(s.namedLists));
  return text;
}

std::string Describe(const orvane::bench::RequestSet& set) {
  char text[160];
  std::snprintf(text, sizeof text,
                " episodes=%llu service_line_share=%.3f request_bytes=%.0f",
                static_cast<unsigned long long>(set.episodes),
                set.episodes == 0
                    ? 0.0
                    : static_cast<double>(set.episodesWithServiceLine) /
                          static_cast<double>(set.episodes),
                static_cast<double>(set.requestBytes) /
                    static_cast<double>(set.requests.size()));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto& environment = orvane::bench::BenchEnvironment::Get();
  environment.PrepareAll();
  for (const std::string& name :
       orvane::bench::BenchEnvironment::ShapeNames()) {
    const auto& shape = environment.Shape(name);
    benchmark::AddCustomContext(
        "shape " + name + " APC",
        Describe(shape.data().Summarise("APC")) + Describe(shape.apc()));
    benchmark::AddCustomContext(
        "shape " + name + " NAC",
        Describe(shape.data().Summarise("NAC")) + Describe(shape.nac()));
    benchmark::AddCustomContext("shape " + name + " files",
                                Describe(shape.data().Summarise("")));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
