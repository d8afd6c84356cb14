#ifndef ORVANE_BENCH_BENCH_ENVIRONMENT_H_
#define ORVANE_BENCH_BENCH_ENVIRONMENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "bench/national_data.h"
#include "tests/support/module_loader.h"

namespace orvane::bench {

// Requests of one mode with what the library answered to each.
struct RequestSet {
  std::vector<std::string> requests;
  std::vector<std::string> answers;
  // The answers parsed once, so the floor can write them back out.
  std::vector<std::unique_ptr<rapidjson::Document>> answerDocuments;
  uint64_t requestBytes = 0;
  uint64_t answerBytes = 0;
};

// What every benchmark program works on: the national reference data set
// written once into a temporary folder (removed at exit), the built module
// loaded through its exports and prepared with that folder, and generated
// requests with the module's answers. Built on first use; a failure to
// prepare ends the program with a message, since no figure would mean
// anything then.
class BenchEnvironment {
 public:
  static BenchEnvironment& Get();

  BenchEnvironment(const BenchEnvironment&) = delete;
  BenchEnvironment& operator=(const BenchEnvironment&) = delete;
  ~BenchEnvironment();

  // Ends with a separator.
  const std::string& folder() const { return referenceFolder; }
  const testing::LoadedModule& module() const { return *loaded; }
  const NationalReferenceData& data() const { return *national; }
  const RequestSet& apc() const { return apcRequests; }
  const RequestSet& nac() const { return nacRequests; }

  // Large enough for every answer in the sets.
  static constexpr uint64_t kBufferSize = 1 << 20;

 private:
  BenchEnvironment();
  void Fill(RequestSet& set, uint32_t nacPermille, uint64_t seed,
            std::size_t count);

  std::string referenceFolder;
  std::unique_ptr<NationalReferenceData> national;
  std::unique_ptr<testing::LoadedModule> loaded;
  RequestSet apcRequests;
  RequestSet nacRequests;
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

// The six file names, in load order.
const std::vector<std::string>& ReferenceFileNames();

}  // namespace orvane::bench

#endif  // ORVANE_BENCH_BENCH_ENVIRONMENT_H_
