// Writes a national-scale synthetic reference data folder (enciphered with
// the build's key, optionally also in plain text) and a file of grouping
// requests against it, one JSON document per line. The same seeds give the
// same bytes on every machine.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/national_data.h"

namespace {

// The "all" line comes from an empty category, which covers the complete tables, including
// categories neither mode reads and rules nothing refers to. It is therefore not the sum of the
// two lines above it.
void PrintSummary(const orvane::bench::NationalReferenceData& data) {
  std::printf("%-6s %9s %9s %9s %9s %9s %9s\n", "rows", "keys", "groups",
              "trigger", "rule_ids", "rule_rows", "lists");
  for (const char* category : {"APC", "NAC", ""}) {
    const auto summary = data.Summarise(category);
    std::printf("%-6s %9lld %9lld %9lld %9lld %9lld %9lld\n",
                *category == '\0' ? "all" : category,
                static_cast<long long>(summary.triggerKeys),
                static_cast<long long>(summary.groups),
                static_cast<long long>(summary.triggerRows),
                static_cast<long long>(summary.ruleIds),
                static_cast<long long>(summary.ruleRows),
                static_cast<long long>(summary.namedLists));
  }
}

}  // namespace

// Parses the options, fills shape and mix from the preset, applies overrides, writes the tables
// and then the requests. Exit code 2 stands for a wrong command line, 1 for a failed write and 0
// for success or help.
int main(int argc, char** argv) {
  CLI::App app{"Generate national-scale reference data and spells"};
  std::string referenceFolder;
  std::string plainFolder;
  std::string spellsPath;
  uint64_t count = 0;
  // This value stays when --shape is absent, so the first entry of PresetNames() is the default
  // preset.
  std::string preset = orvane::bench::PresetNames().front();
  int32_t tableScale = 1;
  uint64_t seed = 0;
  uint64_t spellSeed = 0;
  uint32_t nacPermille = 0;
  uint32_t faultPermille = 0;
  uint32_t missingPermille = 0;
  bool summary = false;
  app.add_option("--reference", referenceFolder,
                 "folder for the six enciphered files")
      ->required();
  app.add_option("--plain", plainFolder, "folder for the plain CSV files");
  app.add_option("--spells", spellsPath, "file for the requests (JSON lines)");
  app.add_option("--count", count, "number of requests")
      ->check(CLI::Range(uint64_t{0}, uint64_t{100000000}));
  app.add_option("--shape", preset,
                 "rare: gates ask for rare codes (the default); general: "
                 "many gates hold for most episodes, as in national tables")
      ->check(CLI::IsMember(orvane::bench::PresetNames()));
  app.add_option("--table-scale", tableScale,
                 "multiply gate rules, entry rules and trigger keys; lists "
                 "and codes stay the same")
      ->check(CLI::Range(1, 16));
  // Each of these overrides the shape's own value only when given.
  auto* seedOption =
      app.add_option("--seed", seed, "seed of the reference data");
  auto* spellSeedOption =
      app.add_option("--spell-seed", spellSeed, "seed of the requests");
  auto* nacOption =
      app.add_option("--nac-permille", nacPermille,
                     "share of non-admitted requests, in permille")
          ->check(CLI::Range(0u, 1000u));
  auto* faultOption =
      app.add_option("--fault-permille", faultPermille,
                     "share of episodes with a validation fault, in permille")
          ->check(CLI::Range(0u, 1000u));
  auto* missingOption =
      app.add_option("--missing-permille", missingPermille,
                     "share of episodes without PURCODE, in permille "
                     "(default: the shape's)")
          ->check(CLI::Range(0u, 1000u));
  bool lean = false;
  app.add_flag("--lean", lean,
               "leave out the administrative fields hosts send along "
               "(requests of about 330 bytes rather than 850)");
  app.add_flag("--summary", summary,
               "print the keys, groups, rows, rules and lists of the tables");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help is not a wrong command line; everything else is, as with the
    // other tools.
    const int code = app.exit(error);
    // CLI11 raises help as a ParseError too; exit() prints the text and returns 0 for it, which is
    // what separates it from real errors.
    return code == 0 ? 0 : 2;
  }
  // A count without a path is refused, while a path without a count is accepted and yields an
  // empty file.
  if (count > 0 && spellsPath.empty()) {
    std::fprintf(stderr, "orvane_bench_generate: --count needs --spells\n");
    return 2;
  }

  orvane::bench::NationalShape shape;
  orvane::bench::SpellMix mix;
  // The option's check admits only preset names.
  orvane::bench::FindPreset(preset, tableScale, shape, mix);
  // An option converts to true when it appeared on the command line. An explicit "--seed 0"
  // therefore takes effect, which a test of the value could not tell from an absent option.
  // FindPreset replaces both structures, so these overrides have to follow it.
  if (*seedOption) shape.seed = seed;
  if (*spellSeedOption) mix.seed = spellSeed;
  if (*nacOption) mix.nacPermille = nacPermille;
  if (*faultOption) mix.faultPermille = faultPermille;
  if (*missingOption) mix.missingItemPermille = missingPermille;
  mix.administrativeFields = !lean;

  const orvane::bench::NationalReferenceData data(shape);
  std::string error;
  // The plain files are tried only when a folder was given and the enciphered ones succeeded, so
  // the error text belongs to the step that failed.
  if (!data.WriteEnciphered(referenceFolder, error) ||
      (!plainFolder.empty() && !data.WritePlain(plainFolder, error))) {
    std::fprintf(stderr, "orvane_bench_generate: %s\n", error.c_str());
    return 1;
  }
  if (summary) PrintSummary(data);
  if (spellsPath.empty()) return 0;

  // Binary mode keeps each newline a single byte on every platform.
  std::ofstream out(spellsPath, std::ios::binary | std::ios::trunc);
  // The pools do not depend on the table scale, so the same seeds give the same request lines at
  // --table-scale 1 and 4.
  orvane::bench::SpellGenerator spells(data, mix);
  std::string line;
  // Testing the stream in the condition stops the loop at the first failed write instead of
  // generating the remaining requests for nothing.
  for (uint64_t i = 0; i < count && out; ++i) {
    line = spells.Next();
    line.push_back('\n');
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  out.close();
  // The test comes after close(), because buffered bytes may fail only when they are flushed.
  if (!out) {
    std::fprintf(stderr, "orvane_bench_generate: cannot write %s\n",
                 spellsPath.c_str());
    return 1;
  }
  return 0;
}
