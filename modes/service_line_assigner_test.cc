#include "modes/service_line_assigner.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "records/grouping_record.h"
#include "referencedata/reference_data.h"
#include "rules/grouping_observer.h"
#include "rules/rule_evaluator.h"
#include "tests/support/enciphered_files.h"

namespace orvane {
namespace {

using Codes = std::vector<std::string>;

using testing::RuleRecord;

// One group of a trigger key: its gate and its candidates, each a service
// line with the rule id that must hold for it.
struct GroupRows {
  std::string key;
  std::string gate;
  std::vector<std::pair<std::string, std::string>> candidates;
};

// The header line of "TriggerAndRulesToHrg.csv.enc", which the load skips.
constexpr const char* kTriggerHeader =
    "Category,TriggerType,TriggerKey,Rule,ServiceLine,Unused,Gate,Auxiliary\n";

// Rules are named after what they do. "Holds" and "Fails" are plain; a rule
// named "?" + field tests a single-valued field that no episode here has, so
// evaluating it fails and leaves an error naming that field on the episode:
// the errors show which of those rules were evaluated, in order. "A0" and
// "S0", the only approach and site codes unless a test adds some, are codes
// no episode here has.
class ServiceLineAssignerTest : public ::testing::Test {
 protected:
  ServiceLineAssignerTest() {
    reference.lists = "Approach,A0,-1\nSite,S0,-1\n";
    Define("Holds", {RuleRecord(RuleType::True)});
    // "WardSec" is multi-valued and absent: false, without an error.
    Define("Fails", {RuleRecord(RuleType::DataItemInList, "WardSec")});
    for (const char* field :
         {"Loopback1", "Loopback2", "Loopback3", "PURCODE", "CSNum"}) {
      Define(std::string("?") + field,
             {RuleRecord(RuleType::DataItemInList, field)});
    }
    reference.triggerRules = kTriggerHeader;
  }

  // Adds the rule `id` of `rows` to the rule file.
  void Define(const std::string& id, const Codes& rows) {
    for (const std::string& row : rows)
      reference.ruleDefs += id + "," + row + "\n";
  }

  // Adds the groups' rows to the trigger file, under `category` and the
  // trigger type "Default".
  void File(const std::vector<GroupRows>& groups,
            const std::string& category = "APC",
            const std::string& triggerType = "Default") {
    for (const GroupRows& rows : groups) {
      for (const auto& [serviceLine, rule] : rows.candidates) {
        reference.triggerRules += category + "," + triggerType + "," +
                                  rows.key + "," + rule + "," + serviceLine +
                                  ",," + rows.gate + ",\n";
      }
    }
  }

  // Loads the files so far and prepares the evaluator and the assigner.
  bool Prepare(const std::string& category = "APC") {
    EXPECT_TRUE(reference.LoadInto(data));
    EXPECT_TRUE(evaluator.Prepare(data));
    return assigner.Prepare(evaluator, data, category);
  }

  // A row of `type` on `item` against the list `list`.
  static std::string Listed(const std::string& list, RuleType type,
                            const std::string& item, int32_t first = 1,
                            int32_t last = 20, int16_t threshold = 0) {
    return RuleRecord(type, item, list, first, last, threshold);
  }

  // Assigns service lines to `indexed` without an observer and to `walked`
  // (a copy of it) with the plain walk, and expects the same outcome, the
  // same lines and errors on the same fields.
  void ExpectThePlainWalksOutcome(Episode& indexed, Episode& walked) {
    GroupingObserver plain;
    const bool indexedResult = assigner.AssignServiceLines(indexed);
    const bool walkedResult = assigner.AssignServiceLines(walked, &plain);

    EXPECT_EQ(indexedResult, walkedResult);
    EXPECT_EQ(*indexed.items.FindMulti("ServiceLine"),
              *walked.items.FindMulti("ServiceLine"));
    EXPECT_EQ(ErrorFields(indexed), ErrorFields(walked));
  }

  static Codes ErrorFields(const Episode& episode) {
    Codes fields;
    for (const GroupingError& error : episode.errors) {
      fields.push_back(error.field);
    }
    return fields;
  }

  testing::PlainReferenceSet reference;
  ReferenceData data;
  RuleEvaluator evaluator;
  ServiceLineAssigner assigner;
};

TEST_F(ServiceLineAssignerTest, AppendsOneServiceLinePerTriggerKeyInByteOrder) {
  // Filed out of order; "\xC3\xA9" must sort after every ASCII key.
  File({{"B", "Holds", {{"SL_B", "Holds"}}},
        {"\xC3\xA9", "Holds", {{"SL_HIGH", "Holds"}}},
        {"A2", "Holds", {{"SL_A2", "Holds"}}},
        {"a", "Holds", {{"SL_LOWER", "Holds"}}},
        {"A10", "Holds", {{"SL_A10", "Holds"}}},
        {"", "Holds", {{"SL_EMPTY", "Holds"}}},
        {"A1", "Holds", {{"SL_A1", "Holds"}}}});
  ASSERT_TRUE(Prepare());
  Episode episode;
  episode.items.MultiFor("ServiceLine") = {"FROM_REQUEST"};

  EXPECT_TRUE(assigner.AssignServiceLines(episode));

  EXPECT_EQ(*episode.items.FindMulti("ServiceLine"),
            (Codes{"FROM_REQUEST", "SL_EMPTY", "SL_A1", "SL_A10", "SL_A2",
                   "SL_B", "SL_LOWER", "SL_HIGH"}));
}

TEST_F(ServiceLineAssignerTest, ChoosesThroughGatesAndCandidates) {
  struct Case {
    const char* name;
    std::vector<GroupRows> groups;
    std::optional<Codes> before;
    Codes after;
    bool result;
  };
  const Case cases[] = {
      {"a group whose gate holds but no candidate does passes on",
       {{"K", "Holds", {{"NOT_ME", "Fails"}}},
        {"K", "Fails", {{"NOR_ME", "Holds"}}},
        {"K", "Holds", {{"NOT_YET", "Fails"}, {"CHOSEN", "Holds"}}}},
       std::nullopt,
       {"CHOSEN"},
       true},
      {"only the first group that yields counts",
       {{"K", "Holds", {{"FIRST", "Holds"}, {"SECOND", "Holds"}}},
        {"K", "Holds too", {{"LATER_GROUP", "Holds"}}}},
       std::nullopt,
       {"FIRST"},
       true},
      {"two keys choosing the same line add it twice",
       {{"K1", "Holds", {{"SAME", "Holds"}}},
        {"K2", "Holds", {{"SAME", "Holds"}}}},
       std::nullopt,
       {"SAME", "SAME"},
       true},
      {"a key that yields nothing does not stop later keys",
       {{"K1", "Fails", {{"NOT_ME", "Holds"}}},
        {"K2", "Holds", {{"K2_LINE", "Holds"}}}},
       std::nullopt,
       {"K2_LINE"},
       true},
      {"nothing holds: the list is created empty",
       {{"K1", "Fails", {{"NOT_ME", "Holds"}}},
        {"K2", "Holds", {{"NOR_ME", "Fails"}}}},
       std::nullopt,
       {},
       false},
      {"nothing holds but the request supplied lines",
       {{"K1", "Fails", {{"NOT_ME", "Holds"}}}},
       Codes{"GIVEN"},
       {"GIVEN"},
       true},
  };
  // Two groups in a row with the same gate would be one group.
  Define("Holds too", {RuleRecord(RuleType::True)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reference.triggerRules = kTriggerHeader;
    File(c.groups);
    ASSERT_TRUE(Prepare());
    Episode episode;
    if (c.before) episode.items.MultiFor("ServiceLine") = *c.before;

    EXPECT_EQ(assigner.AssignServiceLines(episode), c.result);

    ASSERT_NE(episode.items.FindMulti("ServiceLine"), nullptr);
    EXPECT_EQ(*episode.items.FindMulti("ServiceLine"), c.after);
    EXPECT_TRUE(episode.errors.empty());
  }
}

TEST_F(ServiceLineAssignerTest, EvaluatesNothingBeyondWhatDecides) {
  File({// The candidates of a closed gate are never looked at.
        {"K1", "Fails", {{"X", "?Loopback1"}}},
        // A failing candidate is evaluated on the way to the chosen one; the
        // candidates after it and the later groups are not.
        {"K1",
         "Holds",
         {{"X", "?Loopback2"}, {"K1_LINE", "Holds"}, {"X", "?Loopback3"}}},
        {"K1", "?PURCODE", {{"X", "Holds"}}},
        // The next key starts afresh: its gate is evaluated.
        {"K2", "?CSNum", {{"X", "Holds"}}}});
  ASSERT_TRUE(Prepare());
  Episode episode;

  EXPECT_TRUE(assigner.AssignServiceLines(episode));

  EXPECT_EQ(*episode.items.FindMulti("ServiceLine"), Codes{"K1_LINE"});
  EXPECT_EQ(ErrorFields(episode), (Codes{"Loopback2", "CSNum"}));
}

// Gates and rules whose rows' list tests tell from the item's lists alone
// that they fail are skipped without evaluation; the answer and the errors
// must be those of the walk that evaluates every gate (the observed one).
TEST_F(ServiceLineAssignerTest, SkippedGatesChangeNothing) {
  reference.lists +=
      "Rare,D7,-1\nRare,P7,-1\n"
      "Weights,D1,2\nWeights,D2,3\nWeights,D3,-4\n"
      "Lines,SL_FIRST,-1\n";
  const std::string d7Anywhere =
      Listed("Rare", RuleType::DataItemInList, "Diagnosis", 1, 20, 0);
  Define("D7 anywhere", {d7Anywhere});
  Define("D7 second",
         {Listed("Rare", RuleType::DataItemInList, "Diagnosis", 2, 2, 0)});
  Define("P7 now or before",
         {Listed("Rare", RuleType::AllDataItemInList, "Procedure", 1, 12, 0)});
  Define("weight 5",
         {Listed("Weights", RuleType::SumListValues, "Diagnosis", 1, 20, 5)});
  Define("weight 0",
         {Listed("Weights", RuleType::SumListValues, "Diagnosis", 1, 20, 0)});
  Define("after SL_FIRST",
         {Listed("Lines", RuleType::DataItemInList, "ServiceLine", 1, 20, 0)});
  Define("D7 then ?PURCODE",
         {d7Anywhere, RuleRecord(RuleType::DataItemInList, "PURCODE")});
  // Single values: told by their code's lists when present, reported when
  // absent.
  Define("DGVP rare",
         {Listed("Rare", RuleType::DGVPInList, "Procedure", 1, 1, 0)});
  Define("TRETSPEF rare",
         {Listed("Rare", RuleType::DataItemInList, "TRETSPEF", 1, 1, 0)});
  Define("TRETSPEF rare all of",
         {Listed("Rare", RuleType::AllDataItemInList, "TRETSPEF", 1, 1, 0)});
  File({{"K1", "D7 second", {{"SL_SECOND", "Holds"}}},
        {"K1", "?Loopback1", {{"X", "Fails"}}},
        {"K1", "D7 anywhere", {{"SL_FIRST", "Holds"}}},
        {"K2", "after SL_FIRST", {{"SL_AFTER", "?Loopback2"}}},
        {"K3", "P7 now or before", {{"SL_OLD", "Holds"}}},
        {"K4", "weight 5", {{"SL_WEIGHT", "Holds"}}},
        {"K5", "weight 0", {{"SL_NONE", "?Loopback3"}}},
        {"K6", "D7 then ?PURCODE", {{"X", "Holds"}}},
        {"K7", "DGVP rare", {{"SL_DGVP", "Holds"}}},
        {"K8", "TRETSPEF rare", {{"SL_TRET", "Holds"}}},
        {"K9", "TRETSPEF rare all of", {{"SL_TRET_ALL", "Holds"}}}});
  ASSERT_TRUE(Prepare());

  struct Case {
    const char* name;
    Codes diagnoses;
    std::optional<Codes> procedures;
    std::optional<Codes> earlierProcedures;
    const char* dgvp = nullptr;
    const char* treatment = nullptr;
  };
  const Case cases[] = {
      {"nothing listed", {"D9"}, Codes{"P9"}, std::nullopt},
      {"listed outside the positions",
       {"D7", "D9"},
       std::nullopt,
       std::nullopt},
      {"listed in the positions", {"D9", "D7"}, Codes{}, std::nullopt},
      {"only the earlier coding listed", {"D9"}, Codes{"P9"}, Codes{"P7"}},
      {"weights that reach the threshold",
       {"D1", "D2", "D9"},
       std::nullopt,
       std::nullopt},
      {"weights that fall short",
       {"D1", "D2", "D3"},
       std::nullopt,
       Codes{"P9"}},
      {"single values unlisted",
       {"D9"},
       std::nullopt,
       std::nullopt,
       "P9",
       "100"},
      {"single values listed", {"D9"}, std::nullopt, std::nullopt, "P7", "D7"},
      {"single values blank", {"D9"}, std::nullopt, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode skipping;
    skipping.items.MultiFor("Diagnosis") = c.diagnoses;
    if (c.procedures) skipping.items.MultiFor("Procedure") = *c.procedures;
    if (c.earlierProcedures) {
      skipping.items.MultiFor("ProcedureOld") = *c.earlierProcedures;
    }
    if (c.dgvp != nullptr) skipping.items.SingleFor("DGVP") = c.dgvp;
    if (c.treatment != nullptr) {
      skipping.items.SingleFor("TRETSPEF") = c.treatment;
    }
    Episode evaluating = skipping;

    ExpectThePlainWalksOutcome(skipping, evaluating);
  }

  // One case in full, so that the comparison above compares something.
  Episode episode;
  episode.items.MultiFor("Diagnosis") = {"D7", "D1", "D2"};
  EXPECT_TRUE(assigner.AssignServiceLines(episode));
  EXPECT_EQ(*episode.items.FindMulti("ServiceLine"),
            (Codes{"SL_FIRST", "SL_WEIGHT"}));
  EXPECT_EQ(ErrorFields(episode),
            (Codes{"Loopback1", "Loopback2", "Loopback3", "PURCODE",
                   "Procedure", "TRETSPEF", "TRETSPEF"}));
}

// The walk without an observer looks only at entries whose gate and rule
// conditions may hold, plus those that read an item the episode lacks. The
// cases are the ones where that could go wrong: a reporting gate shared by
// several entries (it must report once per group, not once per entry), a
// reporting entry behind entries that are not looked at, rows that can
// never hold, the nested and trigger types, and a rule that reads the
// "ServiceLine" the walk appends to.
TEST_F(ServiceLineAssignerTest, IndexedWalkMatchesThePlainWalk) {
  reference.lists +=
      "Approach,Y1,2\nSite,Z1,3\n"
      "Rare,D7,-1\nRare,P7,-1\nRare,Y1,-1\n"
      "Levels,P7,1\nLevels,Y1,2\nLevels,Z1,3\n"
      "Lines,SL_RARE,-1\n"
      "Adult,40,-1\n"
      "Purchasers,5A,-1\n"
      "Only D7,D7,-1\n"
      "After K2,SL_K2,-1\nAfter K2,SL_OTHER,-1\n";
  const std::string d7 = Listed("Rare", RuleType::DataItemInList, "Diagnosis");
  const std::string adult =
      Listed("Adult", RuleType::DataItemInList, "Age", 1, 1);
  const std::string purchaser =
      Listed("Purchasers", RuleType::DataItemInList, "PURCODE", 1, 1);
  Define("D7", {d7});
  Define("adult", {adult});
  Define("adult then D7", {adult, d7});
  Define("P7", {Listed("Rare", RuleType::DataItemInList, "Procedure")});
  Define("purchaser", {purchaser});
  Define("D7 then purchaser", {d7, purchaser});
  // Reaches its purchaser row only once K2 has chosen SL_K2.
  Define("after SL_K2 then D7 then purchaser",
         {Listed("After K2", RuleType::DataItemInList, "ServiceLine"),
          Listed("Only D7", RuleType::DataItemInList, "Diagnosis"), purchaser});
  Define("unknown item",
         {Listed("Rare", RuleType::DataItemInList, "NoSuchField", 1, 1)});
  Define("nested DGVP 2",
         {Listed("Levels", RuleType::NestedDGVPInList, "Procedure", 1, 12, 2)});
  Define("nested DGVP 0",
         {Listed("Levels", RuleType::NestedDGVPInList, "Procedure", 1, 12, 0)});
  Define("nested 2", {Listed("Levels", RuleType::NestedDataItemInList,
                             "Procedure", 1, 12, 2)});
  Define("after trigger",
         {Listed("Rare", RuleType::RelDataItemInList, "Procedure")});
  Define("next to trigger",
         {Listed("Rare", RuleType::NextDataItemInList, "Procedure")});
  Define("rare line so far",
         {Listed("Lines", RuleType::DataItemInList, "ServiceLine")});
  File({// A reporting gate with three entries, the first two unlisted.
        {"K1", "purchaser", {{"X", "P7"}, {"X", "P7"}, {"SL_P", "Holds"}}},
        // A reporting entry behind one that is never looked at.
        {"K2", "Holds", {{"X", "P7"}, {"X", "?Loopback1"}, {"SL_K2", "D7"}}},
        {"K3", "adult", {{"X", "unknown item"}, {"SL_ADULT_D7", "D7"}}},
        {"K3", "Holds", {{"SL_AGE_D7", "adult then D7"}}},
        {"K4", "Holds", {{"SL_RARE", "D7 then purchaser"}}},
        {"K5", "nested DGVP 2", {{"SL_NESTED_DGVP", "Holds"}}},
        {"K5",
         "Holds",
         {{"SL_NESTED", "nested 2"}, {"SL_ANY_DGVP", "nested DGVP 0"}}},
        {"K6", "after trigger", {{"SL_REL", "Holds"}}},
        {"K6", "next to trigger", {{"SL_NEXT", "Holds"}}},
        // Holds only after K4 chose SL_RARE.
        {"K7", "rare line so far", {{"SL_AFTER", "Holds"}}},
        {"K8", "Holds", {{"SL_K8", "after SL_K2 then D7 then purchaser"}}}});
  ASSERT_TRUE(Prepare());

  struct Case {
    const char* name;
    Codes diagnoses;
    std::optional<Codes> procedures;
    const char* age;
    const char* purchaser;
    const char* dgvp;
    const char* trigger;
  };
  const Case cases[] = {
      {"nothing listed", {"D9"}, Codes{"P9"}, "40", "5A", "P9", nullptr},
      {"listed, all items", {"D7"}, Codes{"P9"}, "40", "5A", "P9", nullptr},
      {"listed, items missing",
       {"D7"},
       std::nullopt,
       nullptr,
       nullptr,
       nullptr,
       nullptr},
      {"unlisted, items missing",
       {"D9"},
       Codes{"P9"},
       nullptr,
       nullptr,
       nullptr,
       nullptr},
      {"a level chain",
       {"D9"},
       Codes{"P7", "Y1", "Z1"},
       "12",
       "5A",
       "P7",
       nullptr},
      {"a chain without DGVP",
       {"D9"},
       Codes{"P7", "Y1"},
       "40",
       nullptr,
       nullptr,
       nullptr},
      // K2 chooses SL_K2 through Y1, so K8's purchaser row is behind a
      // passing test on the service line and a failing one on D7.
      {"a later test keeps a lacking item unread",
       {"Y1"},
       Codes{"P9"},
       "40",
       nullptr,
       "P9",
       nullptr},
      {"after the trigger", {"D9"}, Codes{"P9", "Y1"}, "40", "5A", "P9", "0"},
      {"a trigger with no position",
       {"D7"},
       Codes{"P9", "Y1"},
       "40",
       "5A",
       "P9",
       "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode indexed;
    indexed.items.MultiFor("Diagnosis") = c.diagnoses;
    if (c.procedures) indexed.items.MultiFor("Procedure") = *c.procedures;
    if (c.age != nullptr) indexed.items.SingleFor("Age") = c.age;
    if (c.purchaser != nullptr)
      indexed.items.SingleFor("PURCODE") = c.purchaser;
    if (c.dgvp != nullptr) indexed.items.SingleFor("DGVP") = c.dgvp;
    if (c.trigger != nullptr) {
      indexed.items.SingleFor("GateTriggerField") = "Procedure";
      indexed.items.SingleFor("GateTriggerPos") = c.trigger;
    }
    Episode walked = indexed;

    ExpectThePlainWalksOutcome(indexed, walked);
    for (std::size_t i = 0; i < walked.errors.size(); ++i) {
      EXPECT_EQ(indexed.errors[i].text, walked.errors[i].text);
    }
  }

  // Two cases in full, so that the comparison above compares something.
  Episode everything;
  everything.items.MultiFor("Diagnosis") = {"D7"};
  everything.items.MultiFor("Procedure") = {"P9"};
  everything.items.SingleFor("Age") = "40";
  everything.items.SingleFor("PURCODE") = "5A";
  everything.items.SingleFor("DGVP") = "P9";
  everything.items.SingleFor("Loopback1") = "L";
  assigner.AssignServiceLines(everything);
  EXPECT_EQ(*everything.items.FindMulti("ServiceLine"),
            (Codes{"SL_P", "SL_K2", "SL_ADULT_D7", "SL_RARE", "SL_ANY_DGVP",
                   "SL_AFTER", "SL_K8"}));
  EXPECT_TRUE(everything.errors.empty());
  Episode lacking;
  lacking.items.MultiFor("Diagnosis") = {"D7"};
  assigner.AssignServiceLines(lacking);
  EXPECT_EQ(*lacking.items.FindMulti("ServiceLine"), Codes{"SL_K2"});
  EXPECT_EQ(ErrorFields(lacking),
            (Codes{"PURCODE", "Loopback1", "Age", "Age", "PURCODE", "Procedure",
                   "Procedure", "PURCODE"}));
}

TEST_F(ServiceLineAssignerTest, DoesNothingWithoutTheModesRuleTable) {
  struct Case {
    const char* name;
    const char* category;
    const char* triggerType;
  };
  const Case cases[] = {
      {"no category of the mode", "NAC", "Default"},
      {"category in another case", "apc", "Default"},
      {"no trigger type Default", "APC", "OPCS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A table that worked before must not survive a preparation that fails.
    reference.triggerRules = kTriggerHeader;
    File({{"K", "Holds", {{"SL", "Holds"}}}});
    ASSERT_TRUE(Prepare());
    reference.triggerRules = kTriggerHeader;
    File({{"K", "Holds", {{"SL", "Holds"}}}}, c.category, c.triggerType);
    EXPECT_FALSE(Prepare());
    Episode episode;

    EXPECT_FALSE(assigner.AssignServiceLines(episode));

    EXPECT_EQ(episode.items.FindMulti("ServiceLine"), nullptr);
  }
  Episode episode;
  EXPECT_FALSE(ServiceLineAssigner().AssignServiceLines(episode));
  EXPECT_TRUE(episode.items.multi.empty());
}

}  // namespace
}  // namespace orvane
