/*
 * Runs the example requests through a real Processor with an ExplainTrace attached, then reads
 * back the trace's JSON and its rendered text. The tests check that observing leaves the answer as
 * it was, that the trace carries the keys, gates, rows and ranks behind chosen codes, and that a
 * trace handed out episode by episode equals the whole one. The fixture prepares a processor for
 * each test, and the trace is built on that processor's reference data.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/processor.h"
#include "tests/support/example_requests.h"
#include "tools/explain/explain_command.h"
#include "tools/explain/explain_trace.h"
#include "tools/io/json_text.h"

namespace orvane::cli {
namespace {

std::string Answer(Processor& processor, const std::string& request,
                   GroupingObserver* observer) {
  // Holds 65536 bytes, which must take the longest answer here, including those for the enlarged
  // spells.
  std::vector<char> buffer(1 << 16);
  const int count = processor.ProcessObserved(request.c_str(), buffer.data(),
                                              buffer.size(), observer);
  EXPECT_GT(count, 0);
  // The count takes in one character after the answer's text, so a count of 11 gives a string of
  // 10.
  return std::string(buffer.data(), static_cast<std::size_t>(count - 1));
}

// The unobserved baseline: it goes through Process, so comparing it with Answer shows whether
// observing changed anything.
std::string Plain(Processor& processor, const std::string& request) {
  std::vector<char> buffer(1 << 16);
  const int count =
      processor.Process(0, request.c_str(), buffer.data(), buffer.size());
  EXPECT_GT(count, 0);
  return std::string(buffer.data(), static_cast<std::size_t>(count - 1));
}

std::vector<std::string> ExampleRequests() {
  return testing::ExampleRequests(ORVANE_EXAMPLES_DIR);
}

class ExplainTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test uses an unprepared
  // processor.
  void SetUp() override { ASSERT_TRUE(processor.Prepare(ORVANE_SAMPLE_DIR)); }

  // The trace of the example spell with the given "Id".
  JsonDocument TraceOf(const std::string& spellId) {
    for (const std::string& request : ExampleRequests()) {
      // A match on raw text: the request must have no space after the colon. The closing quote
      // keeps S-A1 from matching S-A10.
      if (request.find("\"Id\":\"" + spellId + "\"") == std::string::npos) {
        continue;
      }
      ExplainTrace trace(processor.referenceData());
      Answer(processor, request, &trace);
      JsonDocument copy;
      // The trace ends with this iteration, so its values are copied into the allocator of the
      // document returned.
      copy.CopyFrom(trace.document(), copy.GetAllocator());
      return copy;
    }
    ADD_FAILURE() << "no example spell " << spellId;
    // A null document, which is why callers assert IsObject before they index into it.
    return JsonDocument();
  }

  Processor processor;
};

// The pointer leads into the episode's own array, so it is good only while the trace lives; null
// means that no key has the name.
const JsonValue* KeyOf(const JsonValue& episode, const char* name) {
  for (const auto& key : episode["TriggerKeys"].GetArray()) {
    if (std::string(key["Key"].GetString()) == name) return &key;
  }
  return nullptr;
}

TEST_F(ExplainTest, ExplainedAnswersAreTheAnswersOfTheModule) {
  const std::vector<std::string> requests = ExampleRequests();
  ASSERT_FALSE(requests.empty());
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    ExplainTrace trace(processor.referenceData());
    EXPECT_EQ(Answer(processor, request, &trace), Plain(processor, request));
  }
}

TEST_F(ExplainTest, NamesTheKeyGateEntryAndRowThatGaveAServiceLine) {
  const JsonDocument trace = TraceOf("S-A1");
  ASSERT_TRUE(trace.IsObject());
  const JsonValue& episode = trace["Episodes"][0];
  const JsonValue* cancer = KeyOf(episode, "Cancer");
  ASSERT_NE(cancer, nullptr);
  ASSERT_TRUE((*cancer)["Chosen"].IsObject());
  EXPECT_STREQ((*cancer)["Chosen"]["ServiceLine"].GetString(), "23C");
  EXPECT_STREQ((*cancer)["Chosen"]["Rule"].GetString(), "R_23C_RESECTION");
  const JsonValue& group = (*cancer)["Groups"][0];
  EXPECT_STREQ(group["Gate"].GetString(), "G_ONCO_DX");
  EXPECT_TRUE(group["Holds"].GetBool());
  const JsonValue& entry = group["Entries"][0];
  EXPECT_STREQ(entry["Rule"].GetString(), "R_23C_RESECTION");
  EXPECT_TRUE(entry["Holds"].GetBool());
  const JsonValue& rows = entry["Evaluation"]["Rows"];
  // Without this an empty list would pass the loop below with nothing checked.
  ASSERT_GT(rows.Size(), 0u);
  for (const auto& row : rows.GetArray()) EXPECT_TRUE(row["Holds"].GetBool());
}

TEST_F(ExplainTest, ShowsTheFailingRowOfAServiceLineNotChosen) {
  const JsonDocument trace = TraceOf("S-A1");
  ASSERT_TRUE(trace.IsObject());
  const JsonValue& episode = trace["Episodes"][0];
  int failingRows = 0;
  for (const auto& key : episode["TriggerKeys"].GetArray()) {
    if (!key["Chosen"].IsNull()) continue;
    for (const auto& group : key["Groups"].GetArray()) {
      const JsonValue& evaluation = group["Evaluation"];
      if (group["Holds"].GetBool() || !evaluation.IsObject() ||
          !evaluation.HasMember("Rows")) {
        continue;
      }
      // Kept per gate: rows that hold, fail, then are skipped pass, while a skipped row ahead of
      // the first failure does not.
      bool failed = false;
      for (const auto& row : evaluation["Rows"].GetArray()) {
        if (row.HasMember("Skipped")) {
          EXPECT_TRUE(failed) << "a row was skipped before any failed";
        } else if (!row["Holds"].GetBool()) {
          failed = true;
          ++failingRows;
        }
      }
      EXPECT_TRUE(failed) << "gate " << group["Gate"].GetString()
                          << " fails with no failing row";
    }
  }
  // The filters above could pass over every gate, so at least one failing row must have been seen.
  EXPECT_GT(failingRows, 0);
}

TEST_F(ExplainTest, GivesTheWinnerAndRanksOfEachDominanceChoice) {
  const JsonDocument trace = TraceOf("S-A2");
  ASSERT_TRUE(trace.IsObject());
  const JsonValue& spell = trace["Spell"]["Dominance"];
  EXPECT_STREQ(spell["Chosen"].GetString(), "08H");
  int leads = 0;
  for (const auto& candidate : spell["Candidates"].GetArray()) {
    EXPECT_TRUE(candidate.HasMember("Episode"));
    EXPECT_TRUE(candidate.HasMember("Rank"));
    if (candidate["TakesTheLead"].GetBool()) ++leads;
  }
  // More than one candidate may take the lead, so only the lower bound is fixed.
  EXPECT_GE(leads, 1);
  EXPECT_STREQ(trace["Spell"]["OutputCode"]["OutputCode"].GetString(), "HRT08");
  // The first episode's choice differs from the spell's 08H, so the two levels can't be mixed up
  // unnoticed.
  const JsonValue& first = trace["Episodes"][0]["Dominance"];
  EXPECT_STREQ(first["Chosen"].GetString(), "23C");
}

TEST_F(ExplainTest, AnEpisodeAtATimeIsTheWholeTraceInParts) {
  // Each example, and each again with its episodes repeated into a spell
  // of many: APC visits every episode twice, NAC once.
  std::vector<std::string> requests = ExampleRequests();
  // Taken before the loop appends, so that enlarged requests are not enlarged again.
  const std::size_t examples = requests.size();
  for (std::size_t i = 0; i < examples; ++i) {
    const std::string& request = requests[i];
    const std::size_t start = request.find("\"Episodes\":[");
    const std::size_t end = request.rfind(']');
    // The last bracket of the request is taken as the end of Episodes, which holds only when no
    // other array follows it.
    if (start == std::string::npos || end == std::string::npos || end < start) {
      continue;
    }
    const std::size_t first = start + std::string("\"Episodes\":[").size();
    const std::string episodes = request.substr(first, end - first);
    if (episodes.empty()) continue;
    std::string many = request.substr(0, first) + episodes;
    // The original and 30 copies: two episodes become 62.
    for (int copy = 0; copy < 30; ++copy) many += "," + episodes;
    // The argument is built in full before the vector can grow and move its strings; the reference
    // `request` must not be used after this.
    requests.push_back(many + request.substr(end));
  }
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 200));
    ExplainTrace whole(processor.referenceData());
    const std::string answer = Answer(processor, request, &whole);
    std::vector<std::string> given;
    ExplainTrace parts(processor.referenceData(),
                       [&given](const JsonValue& episode) {
                         // Each episode is turned into text during the callback, so nothing
                         // depends on how long the value lives.
                         given.push_back(CompactJson(episode));
                       });
    EXPECT_EQ(Answer(processor, request, &parts), answer);
    // Comes after the grouping and before the episodes and the Spell are compared.
    parts.Finish();
    std::vector<std::string> expected;
    for (const JsonValue& episode : whole.document()["Episodes"].GetArray()) {
      expected.push_back(CompactJson(episode));
    }
    // Comparing whole lists also catches an episode given twice, left out or out of order.
    EXPECT_EQ(given, expected);
    EXPECT_EQ(CompactJson(parts.document()["Spell"]),
              CompactJson(whole.document()["Spell"]));
    // Episodes handed to the callback must not also pile up in the document.
    EXPECT_EQ(parts.document()["Episodes"].Size(), 0u);
  }
}

// Looks for fragments only, so indentation and the other lines are free to change.
TEST_F(ExplainTest, RendersOneLinePerDecision) {
  const JsonDocument trace = TraceOf("S-A1");
  std::ostringstream text;
  RenderExplanation(trace, text);
  const std::string rendered = text.str();
  EXPECT_NE(rendered.find("trigger key Cancer: 23C by rule R_23C_RESECTION"),
            std::string::npos)
      << rendered;
  EXPECT_NE(rendered.find("gate G_ONCO_DX: holds"), std::string::npos);
  EXPECT_NE(rendered.find("dominant: 23C"), std::string::npos);
}

}  // namespace
}  // namespace orvane::cli
