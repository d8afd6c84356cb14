// Arbitrary text as one of the six reference files, the other five taken
// from the sample set, loaded through preparation and followed by the example
// requests; then a preparation with the sample set on the same processor,
// which must answer exactly as a processor that never saw the bad data.
// Checks that bad reference data, enciphered or raw, is answered as the
// preparation decided (no modes after a failed load), that the indexed walk
// answers as the plain walk on it, and that it leaves nothing behind that a
// good reload would trip over.
//
// Input: byte 0 picks the file (value % 6) and whether the text is enciphered
// as the build enciphers the sample set or written as raw bytes (value / 6
// odd); the rest is the file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/json_syntax.h"
#include "plugin/processor.h"
#include "referencedata/reference_data.h"
#include "referencedata/reference_files.h"
#include "rules/grouping_observer.h"
#include "tests/support/enciphered_files.h"

namespace {

using orvane::fuzzing::Fail;
using orvane::testing::TempFolder;

constexpr std::size_t kFileCount = orvane::kReferenceFiles.size();

// Enough requests, spread over the example files, to reach both modes and
// the error paths while keeping the preparation, not the grouping, the bulk
// of each run.
constexpr std::size_t kRequestsPerInput = 12;

constexpr std::string_view kUnknownModeStart =
    R"({"Success":false,"Errors":[{"Field":"PLUGIN",)"
    R"("Message":"Unknown grouping method, please use APC/NAC",)";

std::string WholeProcessAnswer(orvane::Processor& processor,
                               const std::string& request) {
  return orvane::fuzzing::WholeAnswer([&](char* buffer, uint64_t capacity) {
    return processor.Process(0, request.c_str(), buffer, capacity);
  });
}

std::string WholeSchema(orvane::Processor& processor) {
  return orvane::fuzzing::WholeAnswer([&](char* buffer, uint64_t capacity) {
    return processor.GetSchema(buffer, capacity);
  });
}

// What a processor prepared with the sample set answers, and one scratch
// folder per file holding the other five sample files.
struct Baseline {
  std::vector<std::string> requests;
  std::vector<std::string> answers;
  std::string schema;
  std::string schemaWithoutModes;
  std::vector<std::unique_ptr<TempFolder>> folders;

  Baseline() {
    const std::string sample = orvane::fuzzing::SampleFolder();
    const auto& examples = orvane::fuzzing::ExampleRequests();
    const std::size_t stride =
        std::max<std::size_t>(1, examples.size() / kRequestsPerInput);
    for (std::size_t i = 0; i < examples.size(); i += stride) {
      requests.push_back(examples[i]);
    }
    orvane::Processor processor;
    schemaWithoutModes = WholeSchema(processor);
    if (!processor.Prepare(sample.c_str())) {
      Fail("the sample reference data does not prepare", sample);
    }
    for (const std::string& request : requests) {
      answers.push_back(WholeProcessAnswer(processor, request));
    }
    schema = WholeSchema(processor);
    for (std::size_t replaced = 0; replaced < kFileCount; ++replaced) {
      folders.push_back(std::make_unique<TempFolder>());
      for (std::size_t kept = 0; kept < kFileCount; ++kept) {
        if (kept == replaced) continue;
        folders.back()->WriteRaw(
            orvane::kReferenceFiles[kept].name,
            orvane::fuzzing::ReadFileBytes(sample +
                                           orvane::kReferenceFiles[kept].name));
      }
    }
  }
};

Baseline& TheBaseline() {
  static Baseline baseline;
  return baseline;
}

void CheckModes(const orvane::Processor& processor, bool prepared) {
  const auto& modes = processor.modes();
  const bool both =
      modes.size() == 2 && modes.count("APC") == 1 && modes.count("NAC") == 1;
  if (!modes.empty() && !both) Fail("the mode map holds other modes");
  if (prepared && !both) Fail("a successful preparation lacks a mode");
}

// The answer of the plain walk over every service line entry, which an
// observer makes the grouping take: the oracle of the indexed walk.
std::string PlainWalkAnswer(orvane::Processor& processor,
                            const std::string& request) {
  orvane::GroupingObserver plain;
  return orvane::fuzzing::WholeAnswer([&](char* buffer, uint64_t capacity) {
    return processor.ProcessObserved(request.c_str(), buffer, capacity, &plain);
  });
}

// Answers under arbitrary reference data: well formed, read the same way as
// with the sample set, the same from the indexed and the plain walk, and the
// unknown-mode error whenever no mode is left.
void CheckAnswers(orvane::Processor& processor, const Baseline& baseline) {
  const bool noModes = processor.modes().empty();
  for (std::size_t i = 0; i < baseline.requests.size(); ++i) {
    const std::string answer =
        WholeProcessAnswer(processor, baseline.requests[i]);
    if (!orvane::fuzzing::IsCompactJsonObject(answer)) {
      Fail("the answer is not one compact JSON object", answer);
    }
    const std::string walked = PlainWalkAnswer(processor, baseline.requests[i]);
    if (walked != answer) {
      Fail("the indexed and the plain walk answer differently",
           baseline.requests[i] + "\n" + answer + "\n" + walked);
    }
    if ((answer == "{}") != (baseline.answers[i] == "{}")) {
      Fail("reference data changed how a request is read",
           baseline.requests[i]);
    }
    if (noModes && answer != "{}" &&
        answer.compare(0, kUnknownModeStart.size(), kUnknownModeStart) != 0) {
      Fail("a processor without modes grouped a request", answer);
    }
  }
  const std::string schema = WholeSchema(processor);
  if (noModes ? schema != baseline.schemaWithoutModes
              : !orvane::fuzzing::IsCompactJsonObject(schema)) {
    Fail("the schema does not match the modes", schema);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Baseline& baseline = TheBaseline();
  const std::size_t file = data[0] % kFileCount;
  const bool raw = (data[0] / kFileCount) % 2 == 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  TempFolder& folder = *baseline.folders[file];
  folder.WriteRaw(
      orvane::kReferenceFiles[file].name,
      raw ? text : orvane::testing::Encipher(text, orvane::ReferenceDataKey()));

  orvane::Processor processor;
  const bool prepared = processor.Prepare(folder.path().c_str());
  CheckModes(processor, prepared);
  CheckAnswers(processor, baseline);

  const std::string sample = orvane::fuzzing::SampleFolder();
  if (!processor.Prepare(sample.c_str())) {
    Fail("the sample data no longer prepares after a bad load");
  }
  CheckModes(processor, true);
  for (std::size_t i = 0; i < baseline.requests.size(); ++i) {
    const std::string answer =
        WholeProcessAnswer(processor, baseline.requests[i]);
    if (answer != baseline.answers[i]) {
      Fail("after a good reload a request is answered differently",
           baseline.requests[i] + "\n" + answer + "\n" + baseline.answers[i]);
    }
  }
  if (WholeSchema(processor) != baseline.schema) {
    Fail("after a good reload the schema differs");
  }
  return 0;
}
