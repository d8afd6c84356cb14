// Grouping without an observer looks only at the service line entries an
// episode's codes may choose; with one, it takes the plain walk that tries
// every group of every trigger key. The answers, errors included, must be
// the same byte for byte. Generated national-scale data of every shape the
// benchmarks use (bench/national_data.h) shows it on many spells, faulty
// ones, non-admitted ones and ones lacking items that rules read among them.

#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/national_data.h"
#include "host/answer_fetch.h"
#include "plugin/processor.h"
#include "rules/grouping_observer.h"
#include "tests/support/enciphered_files.h"

namespace orvane {
namespace {

using bench::GeneralGateShape;
using bench::NationalReferenceData;
using bench::NationalShape;
using bench::RareGateShape;
using bench::SpellGenerator;
using bench::SpellMix;

// Spells of each mix: fewer under the sanitizers (tests/CMakeLists.txt).
#ifndef ORVANE_WALK_SPELLS
#define ORVANE_WALK_SPELLS 50000
#endif
constexpr int kSpellsPerMix = ORVANE_WALK_SPELLS;

struct ShapeCase {
  const char* name;
  NationalShape shape;
};

void PrintTo(const ShapeCase& shapeCase, std::ostream* out) {
  *out << shapeCase.name;
}

class WalkEquivalenceTest : public ::testing::TestWithParam<ShapeCase> {
 protected:
  testing::TempFolder temp;
  const std::string& folder = temp.path();
};

std::string Answer(Processor& processor, const std::string& request,
                   GroupingObserver* observer, std::vector<char>& buffer) {
  uint64_t length = 0;
  const host::Fetched outcome = host::FetchCounted(
      [&](char* room, uint64_t capacity) {
        return observer == nullptr
                   ? processor.Process(0, request.c_str(), room, capacity)
                   : processor.ProcessObserved(request.c_str(), room, capacity,
                                               observer);
      },
      buffer, UINT64_MAX, length);
  return outcome == host::Fetched::Whole
             ? std::string(buffer.data(), static_cast<std::size_t>(length))
             : std::string();
}

TEST_P(WalkEquivalenceTest, IndexedWalkAnswersAsThePlainWalk) {
  const NationalReferenceData data(GetParam().shape);
  std::string error;
  ASSERT_TRUE(data.WriteEnciphered(folder, error)) << error;
  Processor processor;
  ASSERT_TRUE(processor.Prepare(folder.c_str()));

  // The plain walk is taken whenever an observer follows the grouping; one
  // with nothing to do changes nothing else.
  GroupingObserver plain;
  std::vector<char> buffer(1 << 16);
  SpellMix usual;
  SpellMix rough;
  rough.seed = 1819;
  rough.faultPermille = 400;
  rough.nacPermille = 300;
  rough.missingItemPermille = 300;
  uint64_t withServiceLines = 0;
  uint64_t withErrors = 0;
  for (const SpellMix& mix : {usual, rough}) {
    SpellGenerator generator(data, mix);
    for (int i = 0; i < kSpellsPerMix; ++i) {
      const std::string request = generator.Next();
      const std::string indexed = Answer(processor, request, nullptr, buffer);
      const std::string walked = Answer(processor, request, &plain, buffer);
      ASSERT_EQ(indexed, walked) << request;
      withServiceLines +=
          walked.find("\"ServiceLine\":[\"") != std::string::npos;
      withErrors += walked.find("\"Errors\":[{") != std::string::npos;
    }
  }
  // Otherwise the comparison compares nothing.
  EXPECT_GT(withServiceLines, uint64_t{kSpellsPerMix} / 50);
  EXPECT_GT(withErrors, uint64_t{kSpellsPerMix} / 50);
}

// A thread reads every request into the spell it kept from the requests
// before: nothing of those may show in the answer. Each answer is the same
// in file order, in reverse order and on a thread of its own.
TEST_P(WalkEquivalenceTest, AnswersDoNotDependOnTheRequestsBefore) {
  const NationalReferenceData data(GetParam().shape);
  std::string error;
  ASSERT_TRUE(data.WriteEnciphered(folder, error)) << error;
  Processor processor;
  ASSERT_TRUE(processor.Prepare(folder.c_str()));
  SpellMix rough;
  rough.seed = 2526;
  rough.faultPermille = 400;
  rough.nacPermille = 300;
  rough.missingItemPermille = 300;
  SpellGenerator generator(data, rough);
  std::vector<std::string> requests;
  for (int i = 0; i < 3000; ++i) requests.push_back(generator.Next());
  // Requests the spell is not made for, between the others.
  requests.push_back(R"({"Group":"APC","Spell":{"Id":"1","Episodes":[{}]}})");
  requests.push_back("{not json");
  requests.push_back(R"({"Group":"XYZ","Spell":{"Id":"2"}})");
  std::vector<char> buffer(1 << 16);
  std::vector<std::string> inOrder;
  for (const std::string& request : requests) {
    inOrder.push_back(Answer(processor, request, nullptr, buffer));
  }
  for (std::size_t i = requests.size(); i-- > 0;) {
    ASSERT_EQ(Answer(processor, requests[i], nullptr, buffer), inOrder[i])
        << requests[i];
  }
  for (std::size_t i = 0; i < requests.size(); i += 37) {
    std::string alone;
    std::thread([&] {
      std::vector<char> own(1 << 16);
      alone = Answer(processor, requests[i], nullptr, own);
    }).join();
    ASSERT_EQ(alone, inOrder[i]) << requests[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WalkEquivalenceTest,
    ::testing::Values(ShapeCase{"rare", RareGateShape()},
                      ShapeCase{"general", GeneralGateShape(1)},
                      ShapeCase{"general_x4", GeneralGateShape(4)}),
    [](const ::testing::TestParamInfo<ShapeCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace orvane
