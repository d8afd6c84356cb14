#ifndef ORVANE_BENCH_BENCH_ENVIRONMENT_H_
#define ORVANE_BENCH_BENCH_ENVIRONMENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "bench/national_data.h"
#include "host/plugin_module.h"

namespace orvane::bench {

// Requests of one mode with what the library answered to each.
struct RequestSet {
  std::vector<std::string> requests;
  std::vector<std::string> answers;
  // The answers parsed once, so the floor can write them back out.
  std::vector<std::unique_ptr<rapidjson::Document>> answerDocuments;
  uint64_t requestBytes = 0;
  uint64_t answerBytes = 0;
  uint64_t episodes = 0;
  // Episodes the answers give at least one service line.
  uint64_t episodesWithServiceLine = 0;
};

// One generated data set written into a temporary folder of its own
// (removed with it), a copy of the built module loaded from that folder and
// prepared with the data, and generated requests with that module's answers.
// The module keeps one prepared state per loaded file, so each data set
// needs its own copy to stay prepared beside the others. Not copyable or
// movable: the module's exports point into the loaded copy.
class PreparedShape {
 public:
  // `requestShape` is the shape whose code pools the requests are drawn
  // from; `mix` gives their faults and missing items. A failure ends the
  // program with a message, since no figure would mean anything then.
  PreparedShape(std::string name, const NationalShape& shape,
                const NationalShape& requestShape, const SpellMix& mix);
  PreparedShape(const PreparedShape&) = delete;
  PreparedShape& operator=(const PreparedShape&) = delete;
  ~PreparedShape();

  const std::string& name() const { return shapeName; }
  // Ends with a separator.
  const std::string& folder() const { return referenceFolder; }
  const host::PluginModule& module() const { return *loaded; }
  const NationalReferenceData& data() const { return *national; }
  const RequestSet& apc() const { return apcRequests; }
  const RequestSet& nac() const { return nacRequests; }
  // apc() for 0, nac() otherwise, as the benchmarks' "nac" argument says.
  const RequestSet& requests(int64_t nac) const {
    return nac == 0 ? apcRequests : nacRequests;
  }

 private:
  void Fill(RequestSet& set, const NationalReferenceData& pools,
            const SpellMix& mix, std::size_t count);

  std::string shapeName;
  std::string root;
  std::string referenceFolder;
  std::unique_ptr<NationalReferenceData> national;
  std::unique_ptr<host::PluginModule> loaded;
  RequestSet apcRequests;
  RequestSet nacRequests;
};

// What every benchmark program works on: the prepared shapes, each built on
// first use. The benchmark programs build them all before any benchmark
// runs, so that no set-up is timed and preparation never overlaps the
// threads of a concurrent benchmark.
class BenchEnvironment {
 public:
  static BenchEnvironment& Get();

  BenchEnvironment(const BenchEnvironment&) = delete;
  BenchEnvironment& operator=(const BenchEnvironment&) = delete;

  // The shapes, in the order reports show them: "rare" (the generator's
  // first preset, whose gates mostly ask for rare codes), "general" (the
  // shape of national tables, whose gates mostly hold), and "general-x2"
  // and "general-x4", the same with two and four times the rules and
  // trigger keys, which group the very requests of "general".
  static const std::vector<std::string>& ShapeNames();
  // The shapes whose tables grow, smallest first, with their scales.
  static const std::vector<std::pair<std::string, int32_t>>& TableGrowth();

  // The shape `name`, built when first asked for; a name not in
  // ShapeNames() ends the program with a message. Safe to call from
  // several threads.
  const PreparedShape& Shape(const std::string& name);
  // Builds every shape, then checks that each module still gives the
  // answers it gave before the others were prepared.
  void PrepareAll();

  // Large enough for every answer in the sets.
  static constexpr uint64_t kBufferSize = 1 << 20;

 private:
  BenchEnvironment() = default;

  std::mutex mutex;
  std::map<std::string, std::unique_ptr<PreparedShape>> shapes;
};

// The floor of one request: what any host that reads and writes the same
// JSON must spend. RapidJSON parses the request text with its default
// settings, and the compact writer writes an answer of the same bytes as
// the library's into `buffer`. Returns the written count as CS_Process
// counts it.
int ProcessFloor(const std::string& request, const rapidjson::Document& answer,
                 char* buffer, uint64_t capacity);

// The floor of preparation: reads each of the six files of `folder`,
// deciphers it with the build key and splits it into records and fields as
// the reader does, without keeping anything. Returns the number of records.
uint64_t PrepareFloor(const std::string& folder);

}  // namespace orvane::bench

#endif  // ORVANE_BENCH_BENCH_ENVIRONMENT_H_
