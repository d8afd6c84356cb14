// The library's own rate on a file of requests: every line held in memory,
// then CS_Process on N threads over all of them, each thread with its own
// buffer, nothing written. This is what `orvane group --threads N` on the
// same file is set against (scripts/host_scale.sh): the benchmarks' request
// sets are a few thousand requests that stay in the caches, a file's
// million do not.
//
//   orvane_bench_library_rate --reference D --spells F --threads 8 --rounds 3

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/plugin_module.h"

namespace {

using Clock = std::chrono::steady_clock;

// Requests taken at a time by a thread: few enough turns at the shared
// counter that it costs nothing.
constexpr std::size_t kChunk = 64;

double GroupAll(const orvane::host::PluginModule& module,
                const std::vector<std::string>& requests, unsigned threads,
                uint64_t& answered) {
  std::atomic<std::size_t> next{0};
  std::atomic<uint64_t> whole{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> crew;
  for (unsigned t = 0; t < threads; ++t) {
    crew.emplace_back([&] {
      std::vector<char> buffer(std::size_t{1} << 16);
      std::string answer;
      uint64_t mine = 0;
      for (;;) {
        const std::size_t first = next.fetch_add(kChunk);
        if (first >= requests.size()) break;
        const std::size_t last = std::min(first + kChunk, requests.size());
        for (std::size_t i = first; i < last; ++i) {
          const int count =
              module.CS_Process(0, requests[i].c_str(), buffer.data(),
                                static_cast<uint64_t>(buffer.size()));
          if (count > 0 && static_cast<std::size_t>(count) < buffer.size()) {
            ++mine;
          } else if (count > 0) {
            // Longer than the buffer: as a host would, fetch it whole.
            uint64_t length = 0;
            if (module.Process(requests[i], buffer, answer, UINT64_MAX,
                               length) ==
                orvane::host::PluginModule::Answer::Whole) {
              ++mine;
            }
          }
        }
      }
      whole += mine;
    });
  }
  for (std::thread& member : crew) member.join();
  answered = whole.load();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "CS_Process on N threads over every request of a file held in memory"};
  std::string modulePath = ORVANE_MODULE_PATH;
  std::string reference;
  std::string spells;
  unsigned threads = 8;
  unsigned rounds = 3;
  app.add_option("--module", modulePath, "The module to load");
  app.add_option("--reference", reference, "The reference folder")->required();
  app.add_option("--spells", spells, "A file of requests, one a line")
      ->required();
  app.add_option("--threads", threads, "Threads calling CS_Process")
      ->check(CLI::Range(1u, 1024u));
  app.add_option("--rounds", rounds, "Runs over the whole file")
      ->check(CLI::Range(1u, 100u));
  CLI11_PARSE(app, argc, argv);

  orvane::host::PluginModule module;
  std::string error;
  if (!module.Open(modulePath, error)) {
    std::fprintf(stderr, "orvane_bench_library_rate: %s\n", error.c_str());
    return 1;
  }
  // The module reads the folder's files by appending their names.
  if (!reference.empty() && reference.back() != '/') reference += '/';
  if (!module.CS_Prepare(reference.c_str())) {
    std::fprintf(stderr, "orvane_bench_library_rate: %s does not prepare\n",
                 reference.c_str());
    return 1;
  }
  std::vector<std::string> requests;
  std::ifstream file(spells, std::ios::binary);
  for (std::string line; std::getline(file, line);) {
    requests.push_back(std::move(line));
  }
  if (!file.eof() || requests.empty()) {
    std::fprintf(stderr,
                 "orvane_bench_library_rate: no requests read from %s\n",
                 spells.c_str());
    return 1;
  }
  std::vector<double> seconds;
  uint64_t answered = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    seconds.push_back(GroupAll(module, requests, threads, answered));
  }
  std::sort(seconds.begin(), seconds.end());
  // Other work on the machine only slows a round down: the best is the
  // nearest to a quiet machine, the median says how much it moved.
  std::printf(
      "requests %zu answered %llu threads %u best_seconds %.3f "
      "median_seconds %.3f spells_per_second %.0f\n",
      requests.size(), static_cast<unsigned long long>(answered), threads,
      seconds.front(), seconds[seconds.size() / 2],
      static_cast<double>(requests.size()) / seconds.front());
  return 0;
}
