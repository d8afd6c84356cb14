// Writes a national-scale synthetic reference data folder (enciphered with
// the build's key, optionally also in plain text) and a file of grouping
// requests against it, one JSON document per line. The same seeds give the
// same bytes on every machine.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/national_data.h"

int main(int argc, char** argv) {
  CLI::App app{"Generate national-scale reference data and spells"};
  std::string referenceFolder;
  std::string plainFolder;
  std::string spellsPath;
  uint64_t count = 0;
  orvane::bench::NationalShape shape;
  orvane::bench::SpellMix mix;
  app.add_option("--reference", referenceFolder,
                 "folder for the six enciphered files")
      ->required();
  app.add_option("--plain", plainFolder, "folder for the plain CSV files");
  app.add_option("--spells", spellsPath, "file for the requests (JSON lines)");
  app.add_option("--count", count, "number of requests")
      ->check(CLI::Range(uint64_t{0}, uint64_t{100000000}));
  app.add_option("--seed", shape.seed, "seed of the reference data");
  app.add_option("--spell-seed", mix.seed, "seed of the requests");
  app.add_option("--nac-permille", mix.nacPermille,
                 "share of non-admitted requests, in permille")
      ->check(CLI::Range(0u, 1000u));
  app.add_option("--fault-permille", mix.faultPermille,
                 "share of episodes with a validation fault, in permille")
      ->check(CLI::Range(0u, 1000u));
  CLI11_PARSE(app, argc, argv);
  if (count > 0 && spellsPath.empty()) {
    std::fprintf(stderr, "orvane_bench_generate: --count needs --spells\n");
    return 2;
  }

  const orvane::bench::NationalReferenceData data(shape);
  std::string error;
  if (!data.WriteEnciphered(referenceFolder, error) ||
      (!plainFolder.empty() && !data.WritePlain(plainFolder, error))) {
    std::fprintf(stderr, "orvane_bench_generate: %s\n", error.c_str());
    return 1;
  }
  if (spellsPath.empty()) return 0;

  std::ofstream out(spellsPath, std::ios::binary | std::ios::trunc);
  orvane::bench::SpellGenerator spells(data, mix);
  std::string line;
  for (uint64_t i = 0; i < count && out; ++i) {
    line = spells.Next();
    line.push_back('\n');
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "orvane_bench_generate: cannot write %s\n",
                 spellsPath.c_str());
    return 1;
  }
  return 0;
}
