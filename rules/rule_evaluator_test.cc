/*
 * Checks rule evaluation with GoogleTest, by running one small rule at a time against hand-built
 * records and comparing both the verdict and the errors left on the record. The main fixture keeps
 * a set of code lists as text. Its helpers append the rows under test, load the result into the
 * shared reference data, prepare the evaluator again and evaluate with a fresh scratch. That order
 * matters, because the evaluator points into the data and a load invalidates what it took before.
 * A second fixture starts with an unprepared evaluator, to test preparation itself. The tables are
 * grouped by row type, and their cases often differ by a single value, so the expected result pins
 * down one rule.
 */
#include "rules/rule_evaluator.h"

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "records/grouping_record.h"
#include "referencedata/reference_data.h"
#include "tests/support/enciphered_files.h"

namespace orvane {
namespace {

using testing::PlainReferenceSet;
using testing::RuleRecord;
using Values = std::vector<std::string>;
// field, text, index, messageNumber, section text: the whole of an error.
using ErrorRow =
    std::tuple<std::string, std::string, std::string, int32_t, std::string>;

// Serves both as the open end of a position range and as the weight of BIG and BIG2, where adding
// two of them already leaves the 32-bit range.
constexpr int32_t kNoEnd = std::numeric_limits<int32_t>::max();

// One rule evaluated on its own, with a scratch of its own.
bool Evaluate(const RuleEvaluator& evaluator, GroupingRecord& record,
              const Rule* rule) {
  // A scratch remembers look-ups for one record and goes stale when its items change. Making one
  // per call lets a test evaluate the same record repeatedly without calling Forget().
  EvaluationScratch scratch(record);
  return evaluator.Evaluate(record, rule, scratch);
}

// Flattens the errors into tuples, so that one EXPECT_EQ compares their number, order and full
// content and prints any difference.
std::vector<ErrorRow> ErrorsOf(const GroupingRecord& record) {
  std::vector<ErrorRow> rows;
  for (const GroupingError& e : record.errors) {
    // The section is compared by its text, so the expected rows can spell it as "episode".
    rows.emplace_back(e.field, e.text, e.index, e.messageNumber,
                      std::string(SectionText(e.section)));
  }
  return rows;
}

// The expected error of a missing single-valued item. Index is empty and the message number is 1,
// as in MissingDgvp, so the two errors differ only in their text.
ErrorRow MissingField(const std::string& field) {
  return {field, "Episode does not contain field: " + field, "", 1, "episode"};
}

// Here `field` is the item the row names, even though the text speaks of DGVP. A row on
// "Procedure" gives "Episode does not contain field DGVP Procedure".
ErrorRow MissingDgvp(const std::string& field) {
  return {field, "Episode does not contain field DGVP " + field, "", 1,
          "episode"};
}

using Rows = std::vector<std::string>;

// The records of "Lists.csv.enc" that give the list `name` these codes.
std::string ListRecords(
    const std::string& name,
    const std::vector<std::pair<std::string, int32_t>>& codes) {
  // Codes are written without quoting, so they must not contain commas or line breaks. The pair
  // {"A2", 2} of "Levels" becomes the line "Levels,A2,2".
  std::string records;
  for (const auto& [code, number] : codes) {
    records += name + "," + code + "," + std::to_string(number) + "\n";
  }
  return records;
}

// Single-valued and multi-valued items live in separate maps, and one name may stand in both.
// Several tests use that to show that one form does not stand in for the other.
Episode MakeEpisode(const DataItems::SingleMap& singles,
                    const DataItems::MultiMap& multis = {}) {
  Episode episode;
  episode.items.single = singles;
  episode.items.multi = multis;
  return episode;
}

// Adds the trigger items only when given, so that a null stands for absent.
Episode Triggered(const char* field, const char* position,
                  const Values& procedures) {
  // "Procedure" is present even when `procedures` is empty, so only the two trigger items can be
  // absent from the record.
  Episode episode = MakeEpisode({}, {{"Procedure", procedures}});
  if (field != nullptr) episode.items.single["GateTriggerField"] = field;
  if (position != nullptr) episode.items.single["GateTriggerPos"] = position;
  return episode;
}

// The vocabulary: codes named A.. are approach codes and S2 a site code
// (their numbers there mean nothing); P, P2 and Q are ordinary codes. In
// "Levels" the digit of a code is its level, AM has no number. "Codes" is a
// plain membership list, "Weights" a list of weights.
class RuleEvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A9 and Z are approach codes without an entry in "Levels", while P, P2 and Q have levels but
    // are neither approach nor site codes. This lets a test separate the effect of a code's kind
    // from the effect of its number.
    reference.lists =
        ListRecords("Approach", {{"A1", 0},
                                 {"A2", 0},
                                 {"A2b", 0},
                                 {"A3", 0},
                                 {"A4", 0},
                                 {"AM", 0},
                                 {"A9", 0},
                                 {"Z", 0},
                                 {"Y", 0}}) +
        ListRecords("Site", {{"S2", -1}}) +
        ListRecords("Levels", {{"P", 1},
                               {"P2", 1},
                               {"A1", 1},
                               {"A2", 2},
                               {"A2b", 2},
                               {"S2", 2},
                               {"A3", 3},
                               {"A4", 4},
                               {"AM", -1},
                               {"Q", 7}}) +
        ListRecords("Codes", {{"A", -1}, {"D", 0}, {"Y", 5}, {"W", 0}}) +
        ListRecords("Weights", {{"X", 2},
                                {"Y", 1},
                                {"N", -1},
                                {"NEG", -5},
                                {"BIG", kNoEnd},
                                {"BIG2", kNoEnd}});
    // ASSERT stops the set-up here on failure, since preparing from data that did not load would
    // only produce misleading failures later.
    ASSERT_TRUE(reference.LoadInto(data));
    ASSERT_TRUE(evaluator.Prepare(data));
  }

  // Loads the lists with `rows` as the rule "R", prepares the evaluator with
  // that data and evaluates the rule on `record`.
  bool HoldsAll(GroupingRecord& record, const Rows& rows) {
    // Rows go into a copy, so they do not pile up under "R" from one call to the next. Changes a
    // test makes to `reference` itself, such as an extra list, do carry into later calls.
    PlainReferenceSet withRule = reference;
    // The rows are written in the order given, which the tests on stopping at the first failure
    // depend on.
    for (const std::string& row : rows) withRule.ruleDefs += "R," + row + "\n";
    // Loading replaces what the evaluator points to, so Prepare() has to follow before anything is
    // evaluated. EXPECT is used because the fatal ASSERT macros cannot be used in a function that
    // returns bool.
    EXPECT_TRUE(withRule.LoadInto(data));
    EXPECT_TRUE(evaluator.Prepare(data));
    return Evaluate(evaluator, record, &data.rules().at("R"));
  }
  bool Holds(GroupingRecord& record, const std::string& row) {
    return HoldsAll(record, {row});
  }

  PlainReferenceSet reference;
  // Declared before the evaluator, which points into it, so that it is destroyed after the
  // evaluator.
  ReferenceData data;
  RuleEvaluator evaluator;
};

TEST_F(RuleEvaluatorTest, AbsentRuleFailsAndRuleWithoutRowsHolds) {
  Episode episode;
  // A null rule and a rule with no rows give opposite answers: the first fails, while the second
  // holds because no row can fail.
  EXPECT_FALSE(Evaluate(evaluator, episode, nullptr));
  const Rule empty;
  EXPECT_TRUE(Evaluate(evaluator, episode, &empty));
  EXPECT_TRUE(episode.errors.empty());
}

TEST_F(RuleEvaluatorTest, RowsAreAndedAndStopAtTheFirstFailure) {
  const std::string listedProcedure =
      RuleRecord(RuleType::DataItemInList, "Procedure", "Codes", 1, kNoEnd);
  const std::string missingSex =
      RuleRecord(RuleType::DataItemInList, "SEX", "Codes");
  const std::string missingDgvp =
      RuleRecord(RuleType::DGVPInList, "Procedure", "Codes");
  const std::string always = RuleRecord(RuleType::True, "", "");

  // B is not in "Codes", so the first row fails. The record has no "SEX" either, so running the
  // second row would leave an error behind and reveal itself.
  Episode episode = MakeEpisode({}, {{"Procedure", {"B"}}});
  const Rows failsFirst{listedProcedure, missingSex};
  EXPECT_FALSE(HoldsAll(episode, failsFirst));
  EXPECT_TRUE(episode.errors.empty()) << "the second row must not run";

  // The first failing row raises its error; the rows after it raise none.
  const Rows twoMissing{always, missingSex, missingDgvp};
  EXPECT_FALSE(HoldsAll(episode, twoMissing));
  EXPECT_EQ(ErrorsOf(episode), std::vector<ErrorRow>{MissingField("SEX")});

  // Each failing evaluation appends again.
  EXPECT_FALSE(HoldsAll(episode, twoMissing));
  // Errors accumulate on the record: this is the same episode evaluated a second time, and
  // evaluation does not clear or merge what is already there.
  EXPECT_EQ(ErrorsOf(episode),
            (std::vector<ErrorRow>{MissingField("SEX"), MissingField("SEX")}));

  // A is listed in "Codes" with number -1 and still counts, because these rows ask only for
  // membership. B before it does no harm, since one listed value in the range is enough.
  Episode passing = MakeEpisode({{"SEX", "D"}}, {{"Procedure", {"B", "A"}}});
  const Rows allPass{always, listedProcedure, missingSex};
  EXPECT_TRUE(HoldsAll(passing, allPass));
  EXPECT_TRUE(passing.errors.empty());
}

TEST_F(RuleEvaluatorTest, EvaluationNeverCreatesItems) {
  // One empty record passes through all the rows below, so an item inserted by a look-up in any of
  // them would still be there for the final checks.
  Episode episode;
  // The sum rows use threshold -1, which a sum of 0 would meet. Their failure therefore shows that
  // the absent item decides and is not treated as an empty one.
  const Rows everyType{
      RuleRecord(RuleType::DataItemInList, "Procedure", "Codes"),
      RuleRecord(RuleType::NestedDataItemInList, "Procedure", "Levels"),
      RuleRecord(RuleType::SumListValues, "Procedure", "Weights", 1, 1, -1),
      RuleRecord(RuleType::SumDistinctValues, "Procedure", "Weights", 1, 1, -1),
      RuleRecord(RuleType::RelDataItemInList, "Procedure", "Codes"),
      RuleRecord(RuleType::AllDataItemInList, "Procedure", "Codes"),
      RuleRecord(RuleType::NextDataItemInList, "Procedure", "Codes"),
  };
  for (const std::string& row : everyType) {
    SCOPED_TRACE(row);
    EXPECT_FALSE(Holds(episode, row));
  }
  EXPECT_FALSE(Holds(episode, RuleRecord(RuleType::DataItemInList, "SEX", "")));
  EXPECT_FALSE(Holds(episode, RuleRecord(RuleType::NestedDGVPInList, "X", "")));
  EXPECT_TRUE(episode.items.single.empty());
  EXPECT_TRUE(episode.items.multi.empty());
  // Only the two rows just above leave errors. The rows on the absent multi-valued "Procedure"
  // fail silently.
  EXPECT_EQ(ErrorsOf(episode),
            (std::vector<ErrorRow>{MissingField("SEX"), MissingDgvp("X")}));
}

TEST_F(RuleEvaluatorTest, TrueHoldsOnAnEmptyRecord) {
  Episode episode;
  // The item is absent, the range runs backwards from 5 to 1 and the threshold is -1, yet the row
  // holds, so none of these columns matters to this type.
  EXPECT_TRUE(Holds(episode, RuleRecord(RuleType::True, "SEX", "", 5, 1, -1)));
  EXPECT_TRUE(episode.errors.empty());
}

TEST_F(RuleEvaluatorTest, DataItemInListOnSingleValuedItems) {
  // The list is added to the fixture's text before the first Holds(), which loads the data anew
  // and so picks it up.
  reference.lists += "Blank,,0\n";
  struct Case {
    const char* name;
    const char* sex;
    const char* list;
    bool holds;
  } cases[] = {
      {"listed", "D", "Codes", true},
      {"not listed", "B", "Codes", false},
      {"letter case differs", "d", "Codes", false},
      {"trailing blank", "D ", "Codes", false},
      {"empty text is looked up", "", "Codes", false},
      {"empty text in a list holding it", "", "Blank", true},
      {"no list is an empty list", "D", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode episode = MakeEpisode({{"SEX", c.sex}});
    EXPECT_EQ(
        Holds(episode, RuleRecord(RuleType::DataItemInList, "SEX", c.list)),
        c.holds);
    // An unlisted value is an ordinary failure. An error is reserved for an item that is not there
    // at all.
    EXPECT_TRUE(episode.errors.empty());
  }
}

TEST_F(RuleEvaluatorTest, DataItemInListReportsAMissingSingleValuedItem) {
  // A multi-valued "SEX" does not stand in for the single-valued one.
  Episode episode = MakeEpisode({{"Sex", "D"}}, {{"SEX", {"D"}}});
  EXPECT_FALSE(Holds(episode, RuleRecord(RuleType::DataItemInList, "SEX", "")));
  EXPECT_EQ(ErrorsOf(episode), std::vector<ErrorRow>{MissingField("SEX")});
  ASSERT_EQ(episode.errors.size(), 1u);
  EXPECT_EQ(MessageText(episode.errors[0]),
            "Episode does not contain field: SEX");
  EXPECT_EQ(ShownValue(episode.errors[0]), "");
}

TEST_F(RuleEvaluatorTest, DataItemInListOnFieldsOutsideTheCatalogueFails) {
  // Both names carry the listed code D in single-valued and multi-valued form, so neither the
  // value nor the form can explain the failure. What is left is that the catalogue does not know
  // the name, which fails the row without an error.
  Episode episode = MakeEpisode({{"SpellId", "D"}, {"ProcedureOld", "D"}},
                                {{"SpellId", {"D"}}, {"ProcedureOld", {"D"}}});
  EXPECT_FALSE(
      Holds(episode, RuleRecord(RuleType::DataItemInList, "SpellId", "Codes")));
  EXPECT_FALSE(Holds(episode, RuleRecord(RuleType::DataItemInList,
                                         "ProcedureOld", "Codes", 1, kNoEnd)));
  EXPECT_TRUE(episode.errors.empty());
}

// Range membership, shared by DataItemInList and AllDataItemInList on
// multi-valued items. Values A, B, C, D where only A and D are listed.
TEST_F(RuleEvaluatorTest, RangeMembershipHonoursInclusivePositions) {
  // Positions count from 1 and both ends belong to the range, which is cut to the values that
  // exist. Range 2 to 3 sees B and C and fails; -3 to 1 sees only A and holds; 4 to 4 sees only D
  // and holds. The widest range guards against overflow when the lowest 32-bit number is turned
  // into an index.
  struct Case {
    const char* name;
    int32_t first;
    int32_t last;
    bool holds;
  } cases[] = {
      {"middle values unlisted", 2, 3, false},
      {"first value in range", 1, 3, true},
      {"last position inclusive", 4, 4, true},
      {"only the first", 1, 1, true},
      {"second alone", 2, 2, false},
      {"range beyond the values", 5, 9, false},
      {"first after last", 4, 1, false},
      {"last below one", -3, 0, false},
      {"first below one", -3, 1, true},
      {"open end", 3, kNoEnd, true},
      {"widest range", std::numeric_limits<int32_t>::min(), kNoEnd, true},
  };
  // The record has no "DiagnosisOld", so both types must agree on each case here; the fallback has
  // its own test.
  for (const RuleType type :
       {RuleType::DataItemInList, RuleType::AllDataItemInList}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " type " +
                   std::to_string(static_cast<int>(type)));
      Episode episode = MakeEpisode({}, {{"Diagnosis", {"A", "B", "C", "D"}}});
      EXPECT_EQ(Holds(episode,
                      RuleRecord(type, "Diagnosis", "Codes", c.first, c.last)),
                c.holds);
      EXPECT_TRUE(episode.errors.empty());
    }
  }
}

TEST_F(RuleEvaluatorTest, DataItemInListOnMultiValuedItemsWithoutValues) {
  // An absent multi-valued item fails without an error, unlike an absent single-valued one. The
  // open range in these rows rules out the positions as a cause.
  Episode absent;
  EXPECT_FALSE(Holds(absent, RuleRecord(RuleType::DataItemInList, "Diagnosis",
                                        "Codes", 1, kNoEnd)));
  Episode empty = MakeEpisode({}, {{"Diagnosis", {}}});
  EXPECT_FALSE(Holds(empty, RuleRecord(RuleType::DataItemInList, "Diagnosis",
                                       "Codes", 1, kNoEnd)));
  Episode single = MakeEpisode({{"Diagnosis", "A"}});
  EXPECT_FALSE(Holds(single, RuleRecord(RuleType::DataItemInList, "Diagnosis",
                                        "Codes", 1, kNoEnd)));
  Episode unlisted = MakeEpisode({}, {{"Diagnosis", {"A"}}});
  EXPECT_FALSE(Holds(unlisted, RuleRecord(RuleType::DataItemInList, "Diagnosis",
                                          "", 1, kNoEnd)));
  EXPECT_TRUE(absent.errors.empty());
  EXPECT_TRUE(empty.errors.empty());
  EXPECT_TRUE(single.errors.empty());
  EXPECT_TRUE(unlisted.errors.empty());
}

TEST_F(RuleEvaluatorTest, AllDataItemInListFallsBackToTheOldCoding) {
  // The old item is consulted when the current one is absent or has no listed value in range, and
  // the row's range applies to it separately, counted from its own first value. With range 1 to 2,
  // old values B, B, A fail because A is third, while B, A hold. The old item must be
  // multi-valued.
  struct Case {
    const char* name;
    DataItems::SingleMap singles;
    DataItems::MultiMap multis;
    int32_t last;
    bool holds;
  } cases[] = {
      {"current coding listed", {}, {{"Procedure", {"B", "D"}}}, 2, true},
      {"old coding listed",
       {},
       {{"Procedure", {"B"}}, {"ProcedureOld", {"D"}}},
       2,
       true},
      {"old coding alone", {}, {{"ProcedureOld", {"B", "A"}}}, 2, true},
      {"old coding listed beyond the range",
       {},
       {{"Procedure", {"B"}}, {"ProcedureOld", {"B", "B", "A"}}},
       2,
       false},
      {"neither listed",
       {},
       {{"Procedure", {"B"}}, {"ProcedureOld", {"B"}}},
       2,
       false},
      {"old coding single-valued",
       {{"ProcedureOld", "A"}},
       {{"Procedure", {"B"}}},
       2,
       false},
      {"neither present", {}, {}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode episode = MakeEpisode(c.singles, c.multis);
    EXPECT_EQ(Holds(episode, RuleRecord(RuleType::AllDataItemInList,
                                        "Procedure", "Codes", 1, c.last)),
              c.holds);
    EXPECT_TRUE(episode.errors.empty());
  }
}

TEST_F(RuleEvaluatorTest, AllDataItemInListOnOtherKindsIsDataItemInList) {
  // A single-valued item never looks at an "Old" item, and a missing one is
  // reported as DataItemInList reports it.
  Episode missing = MakeEpisode({{"SEXOld", "D"}}, {{"SEXOld", {"D"}}});
  EXPECT_FALSE(
      Holds(missing, RuleRecord(RuleType::AllDataItemInList, "SEX", "Codes")));
  EXPECT_EQ(ErrorsOf(missing), std::vector<ErrorRow>{MissingField("SEX")});

  Episode present = MakeEpisode({{"SEX", "D"}});
  EXPECT_TRUE(
      Holds(present, RuleRecord(RuleType::AllDataItemInList, "SEX", "Codes")));
  // "SEX" is present but unlisted and "SEXOld" is listed, so a fallback on single-valued items
  // would wrongly make this row hold.
  Episode unlisted = MakeEpisode({{"SEX", "B"}, {"SEXOld", "D"}});
  EXPECT_FALSE(
      Holds(unlisted, RuleRecord(RuleType::AllDataItemInList, "SEX", "Codes")));

  Episode unknown = MakeEpisode({}, {{"Foo", {"D"}}, {"FooOld", {"D"}}});
  EXPECT_FALSE(Holds(unknown, RuleRecord(RuleType::AllDataItemInList, "Foo",
                                         "Codes", 1, kNoEnd)));
  EXPECT_TRUE(present.errors.empty());
  EXPECT_TRUE(unlisted.errors.empty());
  EXPECT_TRUE(unknown.errors.empty());
}

TEST_F(RuleEvaluatorTest, DgvpInListTestsTheDerivedItem) {
  Episode listed = MakeEpisode({{"DGVP", "D"}});
  EXPECT_TRUE(
      Holds(listed, RuleRecord(RuleType::DGVPInList, "Procedure", "Codes")));
  // The row names "Procedure", whose value D is listed, but the verdict comes from "DGVP", whose
  // value B is not.
  Episode unlisted = MakeEpisode({{"DGVP", "B"}, {"Procedure", "D"}});
  EXPECT_FALSE(
      Holds(unlisted, RuleRecord(RuleType::DGVPInList, "Procedure", "Codes")));
  Episode noList = MakeEpisode({{"DGVP", "D"}});
  EXPECT_FALSE(
      Holds(noList, RuleRecord(RuleType::DGVPInList, "Procedure", "")));
  EXPECT_TRUE(listed.errors.empty());
  EXPECT_TRUE(unlisted.errors.empty());
  EXPECT_TRUE(noList.errors.empty());

  // The error names the row's item, not "DGVP"; a multi-valued "DGVP" does
  // not count.
  Episode missing = MakeEpisode({}, {{"DGVP", {"D"}}});
  EXPECT_FALSE(
      Holds(missing, RuleRecord(RuleType::DGVPInList, "Procedure", "Codes")));
  EXPECT_EQ(ErrorsOf(missing), std::vector<ErrorRow>{MissingDgvp("Procedure")});
}

// Type 1 over "Procedure" with the "Levels" list.
TEST_F(RuleEvaluatorTest, NestedDataItemInListCollectsDistinctLevels) {
  // A code of level 1 opens a chain, and approach or site codes add distinct levels up to the
  // threshold, in any order. Reaching the threshold in number of levels makes the row hold. With
  // threshold 3, P, A3, A2 collects 1, 3, 2 and holds. P, A2, A2b, A3 fails because the second 2
  // closes the chain before A3. Another code of level 1 starts a new chain, so P, A1 counts one
  // level, not two.
  struct Case {
    const char* name;
    int16_t threshold;
    Values values;
    bool holds;
    // Cases that leave out the range run over all values. Those that set it show that a start
    // outside the range does not count: with first 2, the P of P, A2 is skipped.
    int32_t first = 1;
    int32_t last = kNoEnd;
  } cases[] = {
      {"level 1 then approach level 2", 2, {"P", "A2"}, true},
      {"site code brings a level", 2, {"P", "S2"}, true},
      {"other code closes the chain", 2, {"P", "Q", "A2"}, false},
      {"unlisted code closes the chain", 2, {"P", "B", "A2"}, false},
      {"levels in any order", 3, {"P", "A3", "A2"}, true},
      {"approach code outside the list keeps the chain",
       3,
       {"P", "A2", "A9", "A3"},
       true},
      {"empty code keeps the chain", 2, {"P", "", "A2"}, true},
      {"level above the threshold keeps the chain", 2, {"P", "A4", "A2"}, true},
      {"repeated level closes the chain", 3, {"P", "A2", "A2b", "A3"}, false},
      {"approach code of level 1 reopens the chain", 2, {"P", "A1"}, false},
      {"reopened chain goes on", 2, {"P", "A1", "A2"}, true},
      {"ordinary level-1 code reopens the chain",
       2,
       {"P", "Q", "P2", "A2"},
       true},
      {"unnumbered code is a level", 2, {"P", "AM"}, true},
      {"chain needs a level-1 start", 2, {"A2", "A3", "A1"}, false},
      {"threshold 1 met by the start", 1, {"Q", "P"}, true},
      {"threshold 1 without a start", 1, {"Q", "A2"}, false},
      {"threshold 0 met by any value", 0, {"B"}, true},
      {"threshold 0 needs a value", 0, {}, false},
      {"negative threshold is never met", -1, {"P", "A2", "A3", "AM"}, false},
      {"largest threshold", 32767, {"P", "A2", "A3", "A4"}, false},
      {"start before the range is skipped", 2, {"P", "A2"}, false, 2},
      {"range holds the chain", 2, {"B", "P", "A2"}, true, 2, 3},
      {"chain ends beyond the range", 2, {"B", "P", "A2"}, false, 1, 2},
      {"threshold 0 with an empty range", 0, {"P", "P"}, false, 2, 1},
      {"first below one", 2, {"P", "A2"}, true, -5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode episode = MakeEpisode({}, {{"Procedure", c.values}});
    EXPECT_EQ(
        Holds(episode, RuleRecord(RuleType::NestedDataItemInList, "Procedure",
                                  "Levels", c.first, c.last, c.threshold)),
        c.holds);
    EXPECT_TRUE(episode.errors.empty());
  }
}

TEST_F(RuleEvaluatorTest, NestedDataItemInListWithoutValuesOrList) {
  // Threshold 0 is met by any value, so it isolates the point: a single-valued "Procedure"
  // supplies no values and the row fails.
  Episode absent = MakeEpisode({{"Procedure", "P"}});
  EXPECT_FALSE(Holds(absent, RuleRecord(RuleType::NestedDataItemInList,
                                        "Procedure", "Levels", 1, kNoEnd, 0)));
  Episode noList = MakeEpisode({}, {{"Procedure", {"P", "A2"}}});
  // Without a list no code has level 1, so threshold 1 cannot be met. Threshold 0, tested next,
  // needs only a value in range and no level.
  EXPECT_FALSE(Holds(noList, RuleRecord(RuleType::NestedDataItemInList,
                                        "Procedure", "", 1, kNoEnd, 1)));
  EXPECT_TRUE(Holds(noList, RuleRecord(RuleType::NestedDataItemInList,
                                       "Procedure", "", 1, kNoEnd, 0)));
  // The item is read whatever the catalogue says of its name.
  Episode unknown = MakeEpisode({}, {{"ProcedureOld", {"P", "A2"}}});
  // This differs from the DataItemInList types, where the same name outside the catalogue makes
  // the row fail.
  EXPECT_TRUE(
      Holds(unknown, RuleRecord(RuleType::NestedDataItemInList, "ProcedureOld",
                                "Levels", 1, kNoEnd, 2)));
  EXPECT_TRUE(absent.errors.empty());
  EXPECT_TRUE(noList.errors.empty());
}

// Type 3 over "Procedure" with the "Levels" list; d is the "DGVP" text.
TEST_F(RuleEvaluatorTest, NestedDgvpInListClimbsOneLevelAtATime) {
  // The chain starts at the first occurrence of the "DGVP" code in range, which must have level 1,
  // and then needs levels 2, 3 and so on in order. With threshold 3, P, A2, A2b, A3 holds because
  // an approach code of another level merely waits, whereas NestedDataItemInList fails on those
  // values. P, A3, A2 fails: A3 comes too early, and after A2 no level 3 follows.
  struct Case {
    const char* name;
    const char* dgvp;
    // The row holds once the next level needed exceeds the threshold. The start makes that level
    // 2, so threshold 1 is met by P alone. Before any start it is 1, so thresholds 0 and below are
    // met by any value in range. A negative threshold thus holds here but fails for
    // NestedDataItemInList.
    int16_t threshold;
    Values procedures;
    bool holds;
    int32_t first = 1;
    int32_t last = kNoEnd;
  } cases[] = {
      {"one step", "P", 2, {"P", "A2"}, true},
      {"site code climbs", "P", 2, {"P", "S2"}, true},
      {"ascending levels", "P", 3, {"P", "A2", "A3"}, true},
      {"levels must ascend", "P", 3, {"P", "A3", "A2"}, false},
      {"chain falls short", "P", 3, {"P", "A2"}, false},
      {"reaching level 2 exceeds 1", "P", 1, {"P"}, true},
      {"start later in the list", "P", 2, {"B", "Q", "P", "A2"}, true},
      {"only the primary procedure starts", "P", 2, {"P2", "A2"}, false},
      {"primary procedure not of level 1", "Q", 2, {"Q", "A2"}, false},
      {"primary procedure not listed", "B", 2, {"B", "A2"}, false},
      {"primary procedure absent", "P", 2, {"P2", "A2", "A3"}, false},
      {"approach code with another number waits",
       "P",
       3,
       {"P", "A2", "A2b", "A3"},
       true},
      {"approach code outside the list waits",
       "P",
       3,
       {"P", "A2", "A9", "A3"},
       true},
      {"empty code waits", "P", 2, {"P", "", "A2"}, true},
      {"other code resets", "P", 3, {"P", "A2", "Q", "A3"}, false},
      {"second occurrence ends the scan",
       "P",
       3,
       {"P", "A2", "P", "A3"},
       false},
      {"second occurrence after a reset", "P", 2, {"P", "Q", "P", "A2"}, false},
      {"second occurrence after success", "P", 3, {"P", "A2", "A3", "P"}, true},
      {"occurrence before the range does not count",
       "P",
       2,
       {"P", "P", "A2"},
       true,
       2},
      {"primary procedure that is an approach code",
       "A1",
       2,
       {"A1", "A2"},
       true},
      {"threshold 0 met by any value", "P", 0, {"B"}, true},
      {"negative threshold met by any value", "P", -3, {"B"}, true},
      {"threshold 0 needs a value", "P", 0, {}, false},
      {"threshold 0 needs a value in range", "P", 0, {"B"}, false, 2},
      {"chain ends beyond the range", "P", 2, {"P", "A2"}, false, 1, 1},
      {"largest threshold", "P", 32767, {"P", "A2", "A3", "A4"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode episode =
        MakeEpisode({{"DGVP", c.dgvp}}, {{"Procedure", c.procedures}});
    // "Rule" is no item of the record. This type reads "DGVP" and "Procedure" whatever the row
    // names, and uses the row's name only in its error.
    EXPECT_EQ(
        Holds(episode, RuleRecord(RuleType::NestedDGVPInList, "Rule", "Levels",
                                  c.first, c.last, c.threshold)),
        c.holds);
    EXPECT_TRUE(episode.errors.empty());
  }
}

TEST_F(RuleEvaluatorTest, NestedDgvpInListNeedsDgvpAndProcedures) {
  struct Case {
    const char* name;
    DataItems::SingleMap singles;
    DataItems::MultiMap multis;
  } cases[] = {
      {"no DGVP", {}, {{"Procedure", {"P", "A2"}}}},
      {"no procedures", {{"DGVP", "P"}, {"Procedure", "P"}}, {}},
      {"neither", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode episode = MakeEpisode(c.singles, c.multis);
    // Threshold 0 would hold for any value, so the failures come from the missing items alone.
    // When both are missing there is still just one error.
    EXPECT_FALSE(
        Holds(episode, RuleRecord(RuleType::NestedDGVPInList, "Diagnosis",
                                  "Levels", 1, kNoEnd, 0)));
    EXPECT_EQ(ErrorsOf(episode),
              std::vector<ErrorRow>{MissingDgvp("Diagnosis")});
  }
  // An item that is present without values is not missing: the row fails, but no error is raised.
  Episode empty = MakeEpisode({{"DGVP", "P"}}, {{"Procedure", {}}});
  EXPECT_FALSE(Holds(empty, RuleRecord(RuleType::NestedDGVPInList, "Diagnosis",
                                       "Levels", 1, kNoEnd, 0)));
  EXPECT_TRUE(empty.errors.empty());
}

// Weights: X 2, Y 1, N -1, NEG -5, BIG and BIG2 the largest 32-bit number.
TEST_F(RuleEvaluatorTest, SumTypesCompareTheExactSumWithTheThreshold) {
  // Type 6 counts each code once, not each weight once: BIG and BIG2 weigh the same and both
  // count. X, X, Y gives 2 + 2 + 1 = 5 for type 5 and 2 + 1 = 3 for type 6. BIG plus BIG2 is
  // 4294967294, which cut to 32 bits would read as -2 and fail the thresholds from -1 up.
  struct Case {
    const char* name;
    Values values;
    int64_t sum;          // type 5
    int64_t distinctSum;  // type 6
    int32_t first = 1;
    int32_t last = kNoEnd;
  } cases[] = {
      {"repeated values", {"X", "X", "Y"}, 5, 3},
      {"unlisted values add nothing", {"X", "B", "B"}, 2, 2},
      {"unnumbered and negative weights subtract", {"X", "N", "NEG"}, -4, -4},
      {"range", {"Y", "X", "X", "X", "Y"}, 6, 2, 2, 4},
      {"range of one", {"Y", "X", "X"}, 2, 2, 3, 3},
      {"distinct within the range only", {"X", "Y", "Y"}, 2, 1, 2, 3},
      {"empty range", {"X", "Y"}, 0, 0, 2, 1},
      {"range beyond the values", {"X", "Y"}, 0, 0, 3, 9},
      {"no values", {}, 0, 0},
      {"empty code", {"", "X"}, 2, 2},
      {"no 32-bit wrap", {"BIG", "BIG", "BIG"}, 3 * int64_t{kNoEnd}, kNoEnd},
      {"no 32-bit wrap for distinct",
       {"BIG", "BIG2"},
       2 * int64_t{kNoEnd},
       2 * int64_t{kNoEnd}},
  };
  // The values bracket the small sums in the table and include both 16-bit limits. A sum of -4,
  // for example, must hold at -5 and -4 but fail at -1.
  const int16_t thresholds[] = {-32768, -5, -4, -1, 0, 1, 2, 3, 5, 6, 32767};
  for (const Case& c : cases) {
    for (const int16_t threshold : thresholds) {
      SCOPED_TRACE(std::string(c.name) + ", threshold " +
                   std::to_string(threshold));
      Episode episode = MakeEpisode({}, {{"Diagnosis", c.values}});
      // The whole range has to be summed before comparing, because later weights may be negative.
      // X, N, NEG stands at 2 after the first value and ends at -4, so stopping early would
      // wrongly pass threshold 0.
      EXPECT_EQ(
          Holds(episode, RuleRecord(RuleType::SumListValues, "Diagnosis",
                                    "Weights", c.first, c.last, threshold)),
          c.sum >= threshold);
      EXPECT_EQ(
          Holds(episode, RuleRecord(RuleType::SumDistinctValues, "Diagnosis",
                                    "Weights", c.first, c.last, threshold)),
          c.distinctSum >= threshold);
      EXPECT_TRUE(episode.errors.empty());
    }
  }
}

TEST_F(RuleEvaluatorTest, SumTypesWithoutTheItemOrTheList) {
  for (const RuleType type :
       {RuleType::SumListValues, RuleType::SumDistinctValues}) {
    SCOPED_TRACE(static_cast<int>(type));
    // Absent fails even where a sum of 0 would meet the threshold.
    Episode absent = MakeEpisode({{"Diagnosis", "X"}});
    EXPECT_FALSE(
        Holds(absent, RuleRecord(type, "Diagnosis", "Weights", 1, kNoEnd, -1)));
    // Without a list both X add nothing and the sum is 0, which meets threshold 0 but not
    // threshold 1. A present item with no list is therefore not treated like an absent item.
    Episode noList = MakeEpisode({}, {{"Diagnosis", {"X", "X"}}});
    EXPECT_TRUE(Holds(noList, RuleRecord(type, "Diagnosis", "", 1, kNoEnd, 0)));
    EXPECT_FALSE(
        Holds(noList, RuleRecord(type, "Diagnosis", "", 1, kNoEnd, 1)));
    // The item is read whatever the catalogue says of its name.
    Episode unknown = MakeEpisode({}, {{"Weights", {"X"}}});
    EXPECT_TRUE(
        Holds(unknown, RuleRecord(type, "Weights", "Weights", 1, kNoEnd, 2)));
    EXPECT_TRUE(absent.errors.empty());
  }
}

// Type 7 over "Procedure" with "Codes": Y and Z are approach codes, of which
// only Y is listed; W is listed but no approach or site code.
TEST_F(RuleEvaluatorTest, RelDataItemInListLooksPastTheTrigger) {
  // Trigger positions count from 0, and the search begins at the value after it. It passes over
  // unlisted approach or site codes until one is listed, and ends at the first code of another
  // kind. From position 0 in B, Z, Y it passes Z and holds at Y. In B, W it ends at W, although W
  // is listed.
  struct Case {
    const char* name;
    // The cases with unusable text have Y at both positions, so reading it as 0 would make them
    // hold. That also catches cutting 4294967296 to 32 bits, which gives 0. The largest valid
    // position must give nothing, so adding one to it must not wrap round to the start.
    const char* position;
    Values procedures;
    bool holds;
  } cases[] = {
      {"approach codes lead to a listed one", "0", {"B", "Z", "Y"}, true},
      {"other code ends the search", "0", {"B", "Q", "Y"}, false},
      {"listed code that is no approach code", "0", {"B", "W"}, false},
      {"empty code is an approach code", "0", {"B", "", "Y"}, true},
      {"trigger itself is not tested", "0", {"Y"}, false},
      {"values up to the trigger are skipped", "1", {"B", "Y", "Z", "Y"}, true},
      {"nothing after the trigger", "1", {"Y", "B"}, false},
      {"trigger beyond the values", "5", {"B", "Y"}, false},
      {"negative trigger starts at the first value", "-1", {"Y"}, true},
      {"smallest trigger", "-2147483648", {"Y"}, true},
      {"largest trigger", "2147483647", {"Y"}, false},
      {"no digits", "x", {"Y", "Y"}, false},
      {"empty position", "", {"Y", "Y"}, false},
      {"below the 32-bit range", "-2147483649", {"Y", "Y"}, false},
      {"above the 32-bit range", "4294967296", {"Y", "Y"}, false},
      {"absent position", nullptr, {"Y", "Y"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode episode = Triggered("Procedure", c.position, c.procedures);
    EXPECT_EQ(Holds(episode, RuleRecord(RuleType::RelDataItemInList,
                                        "Procedure", "Codes")),
              c.holds);
    EXPECT_TRUE(episode.errors.empty());
  }
}

// Type 9 on A, B, A where A is listed: which value the trigger text selects.
TEST_F(RuleEvaluatorTest, NextDataItemInListReadsTheTriggerPosition) {
  // This type tests exactly one value, the one after the trigger. In A, B, A position 1 selects
  // the last A and holds, 0 selects B and 2 lies past the end. A negative position selects the
  // first A. Leading white space, a sign and text after the digits are accepted. Numbers beyond 32
  // bits must be rejected, not cut: 4294967297 and 12884901889 would both become 1 and hold.
  struct Case {
    const char* position;
    bool holds;
  } cases[] = {
      {"1", true},
      {"0", false},
      {"2", false},
      {"-1", true},
      {"-7", true},
      {"-0", false},
      {"+1", true},
      {"01", true},
      {" 1", true},
      {"\t\n\v\f\r +1", true},
      {"1x", true},
      {"1.9", true},
      {"1 ", true},
      {"-2147483648", true},
      {"2147483647", false},
      // No position: false rather than the first or any other value.
      {"", false},
      {" ", false},
      {"+", false},
      {"-", false},
      {"x1", false},
      {"+-1", false},
      {"- 1", false},
      {"2147483648", false},
      {"4294967297", false},
      {"12884901889", false},
      {"-2147483649", false},
      {"99999999999999999999999", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position == nullptr ? "absent" : c.position);
    Episode episode = Triggered("Procedure", c.position, {"A", "B", "A"});
    EXPECT_EQ(Holds(episode, RuleRecord(RuleType::NextDataItemInList,
                                        "Procedure", "Codes")),
              c.holds);
    EXPECT_TRUE(episode.errors.empty());
  }
}

TEST_F(RuleEvaluatorTest, NextDataItemInListIgnoresApproachAndSite) {
  // W is listed but is neither an approach nor a site code. It holds here, while RelDataItemInList
  // fails on the same pattern.
  Episode listed = Triggered("Procedure", "0", {"B", "W", "Y"});
  EXPECT_TRUE(Holds(
      listed, RuleRecord(RuleType::NextDataItemInList, "Procedure", "Codes")));
  // Only Z is tested. The search does not go on to the listed Y, as RelDataItemInList would.
  Episode unlisted = Triggered("Procedure", "0", {"B", "Z", "Y"});
  EXPECT_FALSE(Holds(unlisted, RuleRecord(RuleType::NextDataItemInList,
                                          "Procedure", "Codes")));
  Episode noList = Triggered("Procedure", "0", {"B", "W"});
  EXPECT_FALSE(
      Holds(noList, RuleRecord(RuleType::NextDataItemInList, "Procedure", "")));
}

TEST_F(RuleEvaluatorTest, TriggerTypesNeedTheTriggerFieldToNameTheItem) {
  // Each case breaks one condition: the trigger field must be single-valued and match the row's
  // item exactly, in letter case and blanks too, and that item must be a multi-valued one of the
  // catalogue and be present.
  struct Case {
    const char* name;
    DataItems::SingleMap singles;
    DataItems::MultiMap multis;
    const char* dataItem;
  } cases[] = {
      {"no trigger field", {{"GateTriggerPos", "0"}}, {}, "Procedure"},
      {"trigger field of another item",
       {{"GateTriggerField", "Diagnosis"}, {"GateTriggerPos", "0"}},
       {{"Diagnosis", {"B", "Y"}}},
       "Procedure"},
      {"trigger field in other letter case",
       {{"GateTriggerField", "procedure"}, {"GateTriggerPos", "0"}},
       {},
       "Procedure"},
      {"trigger field with a trailing blank",
       {{"GateTriggerField", "Procedure "}, {"GateTriggerPos", "0"}},
       {},
       "Procedure"},
      {"trigger items multi-valued",
       {},
       {{"GateTriggerField", {"Procedure"}}, {"GateTriggerPos", {"0"}}},
       "Procedure"},
      {"item outside the catalogue",
       {{"GateTriggerField", "ProcedureOld"}, {"GateTriggerPos", "0"}},
       {{"ProcedureOld", {"B", "Y"}}},
       "ProcedureOld"},
      {"single-valued item",
       {{"GateTriggerField", "SEX"}, {"GateTriggerPos", "0"}},
       {{"SEX", {"B", "Y"}}},
       "SEX"},
      {"item absent",
       {{"GateTriggerField", "Diagnosis"}, {"GateTriggerPos", "0"}},
       {},
       "Diagnosis"},
  };
  for (const RuleType type :
       {RuleType::RelDataItemInList, RuleType::NextDataItemInList}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " type " +
                   std::to_string(static_cast<int>(type)));
      Episode episode = MakeEpisode(c.singles, c.multis);
      // Y after position 0 is listed and an approach code, so both types would hold on this item
      // if the trigger were accepted. None of the cases brings a "Procedure" of its own, so the
      // insertion takes effect.
      episode.items.multi.emplace("Procedure", Values{"B", "Y"});
      EXPECT_FALSE(Holds(episode, RuleRecord(type, c.dataItem, "Codes")));
      EXPECT_TRUE(episode.errors.empty());
    }
    SCOPED_TRACE("matching trigger field");
    // The same values with a matching trigger field hold, which shows that the failures above come
    // from the trigger conditions and not from the codes.
    Episode matching = Triggered("Procedure", "0", {"B", "Y"});
    EXPECT_TRUE(Holds(matching, RuleRecord(type, "Procedure", "Codes")));
  }
}

// Has no set-up step, so the evaluator is unprepared until a test calls Prepare() itself.
class RuleEvaluatorPrepareTest : public ::testing::Test {
 protected:
  // Loads `data` with `lists` as "Lists.csv.enc" and `ruleDefs` as
  // "RuleDefs.csv.enc".
  static void LoadLists(ReferenceData& data, const std::string& lists,
                        const std::string& ruleDefs = "") {
    PlainReferenceSet set;
    set.lists = lists;
    set.ruleDefs = ruleDefs;
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with
    // whatever `data` holds.
    ASSERT_TRUE(set.LoadInto(data));
  }

  ReferenceData data;
  RuleEvaluator evaluator;
};

TEST_F(RuleEvaluatorPrepareTest, UnpreparedKnowsOnlyTheEmptyCode) {
  EXPECT_TRUE(evaluator.IsApproachOrSite(""));
  EXPECT_FALSE(evaluator.IsApproachOrSite("A2"));

  // So an unprepared chain breaks at the first code after its start.
  LoadLists(data, "Levels,P,1\nLevels,A2,2\n",
            "R," +
                RuleRecord(RuleType::NestedDataItemInList, "Procedure",
                           "Levels", 1, kNoEnd, 2) +
                "\n");
  // These codes, levels and threshold 2 hold in the prepared fixture. Here the data is loaded but
  // Prepare() was not called, and that alone makes the row fail.
  Episode episode = MakeEpisode({}, {{"Procedure", {"P", "A2"}}});
  const Rule* rule = &data.rules().at("R");
  EXPECT_FALSE(Evaluate(evaluator, episode, rule));
  Episode blank = MakeEpisode({}, {{"Procedure", {"P", "", "A2"}}});
  EXPECT_FALSE(Evaluate(evaluator, blank, rule));
}

TEST_F(RuleEvaluatorPrepareTest, NeedsBothApproachAndSite) {
  // The list name "approach" does not count as "Approach". With that one missing, the codes of
  // "Site" are not used either, so S is unknown although its list is there.
  LoadLists(data, "approach,a,0\nSite,S,0\n");
  EXPECT_FALSE(evaluator.Prepare(data));
  EXPECT_FALSE(evaluator.IsApproachOrSite("S"));
  EXPECT_FALSE(evaluator.IsApproachOrSite("a"));

  LoadLists(data, "approach,a,0\nApproach,A,0\n");
  // "Approach" is kept when "Site" is missing.
  EXPECT_FALSE(evaluator.Prepare(data));
  EXPECT_TRUE(evaluator.IsApproachOrSite("A"));
  EXPECT_FALSE(evaluator.IsApproachOrSite("S"));

  // S has number -1, which does not matter: belonging to either list is enough.
  LoadLists(data, "approach,a,0\nApproach,A,0\nSite,S,-1\n");
  EXPECT_TRUE(evaluator.Prepare(data));
  for (const char* code : {"A", "S", ""}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(evaluator.IsApproachOrSite(code));
  }
  // Codes are compared exactly. Lower case or a trailing blank makes a different code.
  for (const char* code : {"a", "s", "A ", "B"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(evaluator.IsApproachOrSite(code));
  }
}

TEST_F(RuleEvaluatorPrepareTest, PreparingAgainReplacesTheLists) {
  LoadLists(data, "Approach,A,0\nSite,S,0\n");
  ASSERT_TRUE(evaluator.Prepare(data));

  // The first data set stays loaded and unchanged, so A and S become unknown only because the
  // evaluator now answers from the other one.
  ReferenceData other;
  LoadLists(other, "Approach,A',0\nSite,S',0\n");
  ASSERT_TRUE(evaluator.Prepare(other));
  EXPECT_TRUE(evaluator.IsApproachOrSite("A'"));
  EXPECT_TRUE(evaluator.IsApproachOrSite("S'"));
  EXPECT_FALSE(evaluator.IsApproachOrSite("A"));
  EXPECT_FALSE(evaluator.IsApproachOrSite("S"));

  // A failed preparation drops what the last one held.
  ReferenceData empty;
  // This data was never loaded and has neither list. After the failure the evaluator must not go
  // on answering from `other`, even though that is still valid.
  EXPECT_FALSE(evaluator.Prepare(empty));
  EXPECT_FALSE(evaluator.IsApproachOrSite("A'"));
  EXPECT_TRUE(evaluator.IsApproachOrSite(""));
}

}  // namespace
}  // namespace orvane
