/*
 * Tests the episode validator against small validation lists that the fixture loads. Tests
 * register fields, fill an Episode's items and compare its errors, flattened to rows by ErrorsOf,
 * with rows made by Blank, BlankAt0, Invalid and InvalidAt. The fixture's Validate also checks
 * that the verdict matches the errors added, while the tables of cases call a validator of their
 * own. Tests that need other lists change the reference set and load it again before registering.
 */
#include "rules/episode_validator.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "records/grouping_record.h"
#include "referencedata/code_index.h"
#include "referencedata/reference_data.h"
#include "tests/support/enciphered_files.h"

namespace orvane {
namespace {

using Values = std::vector<std::string>;
// field, text, index, messageNumber, section text: the whole of an error.
using ErrorRow =
    std::tuple<std::string, std::string, std::string, int32_t, std::string>;
using Errors = std::vector<ErrorRow>;

// Rows of plain values let whole error sequences be compared at once, so order, count and content
// are checked together. They include errors the record held before the validation.
Errors ErrorsOf(const GroupingRecord& record) {
  Errors rows;
  for (const GroupingError& e : record.errors) {
    rows.emplace_back(e.field, e.text, e.index, e.messageNumber,
                      std::string(SectionText(e.section)));
  }
  return rows;
}

// Message number 2 is the one that reads "is blank"; a single-valued field has no index, hence the
// empty text.
ErrorRow Blank(const std::string& field) {
  return {field, "", "", 2, "episode"};
}
// A multi-valued field that is absent is reported at position 0, though it has no value there.
ErrorRow BlankAt0(const std::string& field) {
  return {field, "", "0", 2, "episode"};
}
ErrorRow Invalid(const std::string& field, const std::string& value) {
  return {field, value, "", 3, "episode"};
}
// The index is the position counted from 0, as decimal text: the twelfth value has "11".
ErrorRow InvalidAt(const std::string& field, const std::string& value,
                   const std::string& index) {
  return {field, value, index, 3, "episode"};
}

class EpisodeValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WithBlank lists the empty code, which shows whether an empty value is looked up or treated
    // as blank.
    reference.validationLists =
        "ADMIMETH,11\nADMIMETH,21\n"
        "Age,25\nAge,40\n"
        "SEX,1\nSEX,2\nSEX,M\n"
        "MAINSPEF,300\n"
        "CLASSPAT,1\n"
        "TRETSPEF,300\n"
        "OPCS,P1\nOPCS,P2\n"
        "ICD,A\nICD,B\n"
        "WardSec,W1\n"
        "WithBlank,\nWithBlank,B\n";
    ASSERT_TRUE(reference.LoadInto(data));
  }

  // The fields the admitted care mode registers, in its order.
  void RegisterAdmittedCareFields() {
    // In this loop field and list share a name and blanks are refused; the three fields after it
    // are multi-valued and may be blank.
    for (const char* field :
         {"ADMIMETH", "Age", "SEX", "MAINSPEF", "CLASSPAT", "TRETSPEF"}) {
      ASSERT_TRUE(validator.RegisterField(field, field, false));
    }
    ASSERT_TRUE(validator.RegisterField("Procedure", "OPCS", true));
    ASSERT_TRUE(validator.RegisterField("Diagnosis", "ICD", true));
    ASSERT_TRUE(validator.RegisterField("WardSec", "WardSec", true));
  }

  // Validates and checks that the verdict agrees with the errors appended.
  Errors Validate(Episode& episode) {
    const std::size_t before = episode.errors.size();
    const bool verdict = validator.Validate(episode);
    EXPECT_EQ(verdict, episode.errors.size() == before);
    return ErrorsOf(episode);
  }

  testing::PlainReferenceSet reference;
  ReferenceData data;
  // Declared after data, whose reference it keeps. It is built before SetUp loads anything, which
  // works because lists are first looked up in RegisterField.
  EpisodeValidator validator{data};
};

// Each case registers SEX alone. An empty value is blank even where the list holds the empty code,
// and allowing blanks excuses only absent or empty values, never an unlisted one.
TEST_F(EpisodeValidatorTest, SingleValuedFieldMustBePresentAndListed) {
  struct Case {
    const char* name;
    const char* list;
    bool allowBlank;
    const char* value;  // null: absent
    Errors errors;
  } cases[] = {
      {"listed", "SEX", false, "1", {}},
      {"absent", "SEX", false, nullptr, {Blank("SEX")}},
      {"empty", "SEX", false, "", {Blank("SEX")}},
      {"empty though the list holds it",
       "WithBlank",
       false,
       "",
       {Blank("SEX")}},
      {"unlisted", "SEX", false, "3", {Invalid("SEX", "3")}},
      {"other letter case", "SEX", false, "m", {Invalid("SEX", "m")}},
      {"blanks are not trimmed", "SEX", false, " 1 ", {Invalid("SEX", " 1 ")}},
      {"absent, blank allowed", "SEX", true, nullptr, {}},
      {"empty, blank allowed", "SEX", true, "", {}},
      {"unlisted, blank allowed", "SEX", true, "X", {Invalid("SEX", "X")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EpisodeValidator single(data);
    ASSERT_TRUE(single.RegisterField("SEX", c.list, c.allowBlank));
    Episode episode;
    if (c.value != nullptr) episode.items.single["SEX"] = c.value;
    EXPECT_EQ(single.Validate(episode), c.errors.empty());
    EXPECT_EQ(ErrorsOf(episode), c.errors);
  }
}

TEST_F(EpisodeValidatorTest, SingleValuedFieldIsNotReadFromTheMultiMap) {
  ASSERT_TRUE(validator.RegisterField("SEX", "SEX", false));
  Episode episode;
  episode.items.multi["SEX"] = {"1"};
  EXPECT_EQ(Validate(episode), Errors{Blank("SEX")});
}

// Every unlisted position gives an error of its own, repeats included. Where blanks are refused,
// an empty value is looked up like a code, so it is invalid against ICD but passes against
// WithBlank.
TEST_F(EpisodeValidatorTest, MultiValuedFieldReportsEachUnlistedPosition) {
  struct Case {
    const char* name;
    const char* list;
    bool allowBlank;
    const Values* values;  // null: absent
    Errors errors;
  };
  const Values listed{"A", "B", "A"};
  const Values blankSkipped{"A", "", "Q"};
  const Values several{"Q", "A", "R", "Q"};
  const Values blankFirst{"", "B"};
  const Values caseDiffers{"a", "B "};
  // Present but without values, unlike the null pointer below, which leaves the field out. There
  // is no position to test, so no error arises even where blanks are refused.
  const Values none;
  const Values twelve{"A", "A", "A", "A", "A", "A",
                      "A", "A", "A", "A", "B", "Z"};
  const Case cases[] = {
      {"all listed", "ICD", true, &listed, {}},
      {"empty value skipped",
       "ICD",
       true,
       &blankSkipped,
       {InvalidAt("Diagnosis", "Q", "2")}},
      {"each position in order",
       "ICD",
       true,
       &several,
       {InvalidAt("Diagnosis", "Q", "0"), InvalidAt("Diagnosis", "R", "2"),
        InvalidAt("Diagnosis", "Q", "3")}},
      {"not trimmed or case folded",
       "ICD",
       true,
       &caseDiffers,
       {InvalidAt("Diagnosis", "a", "0"), InvalidAt("Diagnosis", "B ", "1")}},
      {"two-digit index",
       "ICD",
       true,
       &twelve,
       {InvalidAt("Diagnosis", "Z", "11")}},
      {"absent, blank allowed", "ICD", true, nullptr, {}},
      {"no values, blank allowed", "ICD", true, &none, {}},
      {"empty value looked up",
       "ICD",
       false,
       &blankFirst,
       {InvalidAt("Diagnosis", "", "0")}},
      {"empty value listed", "WithBlank", false, &blankFirst, {}},
      {"absent", "ICD", false, nullptr, {BlankAt0("Diagnosis")}},
      {"no values", "ICD", false, &none, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EpisodeValidator multi(data);
    ASSERT_TRUE(multi.RegisterField("Diagnosis", c.list, c.allowBlank));
    Episode episode;
    if (c.values != nullptr) episode.items.multi["Diagnosis"] = *c.values;
    EXPECT_EQ(multi.Validate(episode), c.errors.empty());
    EXPECT_EQ(ErrorsOf(episode), c.errors);
  }
}

// Both values sit in the single map, where multi-valued fields are not read. Diagnosis refuses
// blanks and is reported as absent; Procedure allows them, so its unlisted Q goes unnoticed.
TEST_F(EpisodeValidatorTest, MultiValuedFieldIsNotReadFromTheSingleMap) {
  ASSERT_TRUE(validator.RegisterField("Diagnosis", "ICD", false));
  ASSERT_TRUE(validator.RegisterField("Procedure", "OPCS", true));
  Episode episode;
  episode.items.single["Diagnosis"] = "A";
  episode.items.single["Procedure"] = "Q";
  EXPECT_EQ(Validate(episode), Errors{BlankAt0("Diagnosis")});
}

TEST_F(EpisodeValidatorTest, ErrorsFollowRegistrationOrder) {
  RegisterAdmittedCareFields();

  Episode twoMissing;
  twoMissing.items.single = {{"ADMIMETH", "11"},
                             {"MAINSPEF", "300"},
                             {"CLASSPAT", "1"},
                             {"TRETSPEF", "300"}};
  EXPECT_EQ(Validate(twoMissing), (Errors{Blank("Age"), Blank("SEX")}));

  // Registration order, not the order in which the record keeps its items.
  Episode everything;
  // WardSec appears in both maps; only the multi-valued item is read, so W9 gives one error, at
  // position 1.
  everything.items.single = {{"ADMIMETH", "99"}, {"Age", ""},
                             {"CLASSPAT", "2"},  {"MAINSPEF", "300"},
                             {"SEX", "1"},       {"TRETSPEF", "301"},
                             {"WardSec", "W9"}};
  // Procedure fails at 0 and 3: the empty value at 1 is skipped but keeps its place in the count.
  // These errors precede that of Diagnosis because Procedure is registered first.
  everything.items.multi = {{"Diagnosis", {"A", "C"}},
                            {"Procedure", {"X", "", "P2", "Y"}},
                            {"WardSec", {"", "W9"}}};
  EXPECT_EQ(
      Validate(everything),
      (Errors{Invalid("ADMIMETH", "99"), Blank("Age"), Invalid("CLASSPAT", "2"),
              Invalid("TRETSPEF", "301"), InvalidAt("Procedure", "X", "0"),
              InvalidAt("Procedure", "Y", "3"),
              InvalidAt("Diagnosis", "C", "1"),
              InvalidAt("WardSec", "W9", "1")}));

  Episode valid;
  valid.items.single = {{"ADMIMETH", "21"}, {"Age", "40"},
                        {"SEX", "M"},       {"MAINSPEF", "300"},
                        {"CLASSPAT", "1"},  {"TRETSPEF", "300"}};
  valid.items.multi = {{"Diagnosis", {"B"}}, {"Procedure", {}}};
  EXPECT_EQ(Validate(valid), Errors{});
}

// List names match exactly, so another letter case or a trailing space finds no list. A refused
// registration leaves no entry, and unlisted values then pass.
TEST_F(EpisodeValidatorTest, FieldWithoutItsListIsNotValidated) {
  EXPECT_FALSE(validator.RegisterField("SEX", "sex", false));
  EXPECT_FALSE(validator.RegisterField("Diagnosis", "ICD ", false));
  Episode episode;
  EXPECT_TRUE(validator.Validate(episode));
  episode.items.single["SEX"] = "unlisted";
  episode.items.multi["Diagnosis"] = {"unlisted"};
  EXPECT_TRUE(validator.Validate(episode));
  EXPECT_TRUE(episode.errors.empty());
}

// Registration succeeds because the list exists, but Validate passes over a field of unknown kind,
// whether it is absent, as SpellId is, or holds an unlisted value in either map.
TEST_F(EpisodeValidatorTest, FieldOutsideTheCatalogueIsNotTested) {
  EXPECT_TRUE(validator.RegisterField("SpellId", "SEX", false));
  EXPECT_TRUE(validator.RegisterField("sex", "SEX", false));
  Episode episode;
  episode.items.single["sex"] = "unlisted";
  episode.items.multi["sex"] = {"unlisted"};
  EXPECT_EQ(Validate(episode), Errors{});
}

// Registrations do not replace each other. The value 1 is in SEX but not in Age, so only the
// second entry fails.
TEST_F(EpisodeValidatorTest, FieldRegisteredTwiceIsTestedTwice) {
  ASSERT_TRUE(validator.RegisterField("SEX", "SEX", false));
  ASSERT_TRUE(validator.RegisterField("SEX", "Age", false));
  Episode absent;
  EXPECT_EQ(Validate(absent), (Errors{Blank("SEX"), Blank("SEX")}));
  Episode episode;
  episode.items.single["SEX"] = "1";
  EXPECT_EQ(Validate(episode), Errors{Invalid("SEX", "1")});
}

TEST_F(EpisodeValidatorTest, VerdictConcernsOnlyThisCall) {
  ASSERT_TRUE(validator.RegisterField("SEX", "SEX", false));
  // An error from before the call, in another section, must neither turn the verdict false nor be
  // removed.
  const GroupingError earlier =
      GroupingError::ValueError("Id", "", 2, ErrorSection::Spell);
  Episode episode;
  episode.AddError(earlier);
  episode.items.single["SEX"] = "2";
  EXPECT_TRUE(validator.Validate(episode));
  EXPECT_EQ(ErrorsOf(episode), (Errors{{"Id", "", "", 2, "spell"}}));

  episode.items.single["SEX"] = "9";
  EXPECT_FALSE(validator.Validate(episode));
  EXPECT_EQ(ErrorsOf(episode),
            (Errors{{"Id", "", "", 2, "spell"}, Invalid("SEX", "9")}));
}

TEST_F(EpisodeValidatorTest, ValidationLeavesTheItemsAsTheyWere) {
  RegisterAdmittedCareFields();
  Episode episode;
  episode.items.single = {{"SEX", " m "}, {"Age", ""}};
  episode.items.multi = {{"Diagnosis", {"a", "", "B"}}};
  // A copy to compare with afterwards. The items include blanks, lower case and empty values,
  // which trimming or case folding would change.
  const DataItems before = episode.items;
  EXPECT_FALSE(validator.Validate(episode));
  EXPECT_EQ(episode.items.single, before.single);
  EXPECT_EQ(episode.items.multi, before.multi);
}

TEST_F(EpisodeValidatorTest, ErrorsReadAsTheirMessages) {
  RegisterAdmittedCareFields();
  Episode episode;
  episode.items.single = {{"ADMIMETH", "x"}};
  episode.items.multi = {{"Diagnosis", {"Q"}}};
  ASSERT_FALSE(validator.Validate(episode));
  // One invalid ADMIMETH, five blank single-valued fields after it and the unlisted Diagnosis make
  // seven. Asserted rather than expected, since the lines below index into the errors.
  ASSERT_EQ(episode.errors.size(), 7u);
  const GroupingError& invalid = episode.errors.front();
  EXPECT_EQ(MessageText(invalid), "is invalid");
  EXPECT_EQ(ShownValue(invalid), "x");
  EXPECT_EQ(ShownIndex(invalid), "");
  const GroupingError& blank = episode.errors[1];
  EXPECT_EQ(MessageText(blank), "is blank");
  EXPECT_EQ(ShownValue(blank), "");
  const GroupingError& position = episode.errors.back();
  EXPECT_EQ(MessageText(position), "is invalid");
  EXPECT_EQ(ShownValue(position), "Q");
  EXPECT_EQ(ShownIndex(position), "0");
}

TEST_F(EpisodeValidatorTest, TheCodeIndexGivesTheListsAnswers) {
  // Codes in named lists too, long codes, and a code in no list at all.
  reference.lists = "Approach,A,0\nSite,P2,0\n";
  // The explicit length 7 keeps the zero byte, at which a plain literal would end the string; SEX
  // thus gains a two-byte code beside 1.
  reference.validationLists +=
      "ICD,A-CODE-LONGER-THAN-SIXTEEN\n" + std::string("SEX,1\0\n", 7);
  ASSERT_TRUE(reference.LoadInto(data));
  EpisodeValidator indexed{data};
  for (const char* field : {"SEX", "Age"}) {
    ASSERT_TRUE(indexed.RegisterField(field, field, false));
  }
  ASSERT_TRUE(indexed.RegisterField("Procedure", "OPCS", true));
  ASSERT_TRUE(indexed.RegisterField("Diagnosis", "ICD", true));

  Episode first;
  first.items.single = {{"SEX", "1"}, {"Age", "40"}};
  first.items.multi = {{"Diagnosis", {"A", "A-CODE-LONGER-THAN-SIXTEEN"}},
                       {"Procedure", {"P2", "", "A"}}};
  EXPECT_FALSE(indexed.Validate(first));
  // "A" is in a named list and in "ICD", not in "OPCS".
  EXPECT_EQ(ErrorsOf(first), (Errors{InvalidAt("Procedure", "A", "2")}));
  Episode second;
  second.items.single = {{"SEX", std::string("1\0", 2)}, {"Age", "41"}};
  // One letter short of the listed long code, so a comparison of only the leading bytes would let
  // it pass.
  second.items.multi = {{"Diagnosis", {"A-CODE-LONGER-THAN-SIXTEE", "Z"}},
                        {"Procedure", {"P1", "P3"}}};
  EXPECT_FALSE(indexed.Validate(second));
  EXPECT_EQ(ErrorsOf(second),
            (Errors{Invalid("Age", "41"), InvalidAt("Procedure", "P3", "1"),
                    InvalidAt("Diagnosis", "A-CODE-LONGER-THAN-SIXTEE", "0"),
                    InvalidAt("Diagnosis", "Z", "1")}));
}

// The code index has a bit for only so many validation lists; a field
// checked against a list past them is looked up in the list itself, with the
// same answers.
TEST_F(EpisodeValidatorTest, ListsPastTheIndexsBitsAnswerAlike) {
  // Eight more lists than bits, so some of them must be answered without the index.
  const std::size_t lists = CodeIndex::kValidationBits + 8;
  reference.validationLists.clear();
  for (std::size_t n = 0; n < lists; ++n) {
    const std::string name = "L" + std::to_string(n);
    reference.validationLists +=
        name + ",1\n" + name + ",A-CODE-LONGER-THAN-SIXTEEN\n";
  }
  ASSERT_TRUE(reference.LoadInto(data));
  EpisodeValidator everyList{data};
  for (std::size_t n = 0; n < lists; ++n) {
    // Every list is tied to the same field, so one value puts the same question to each of them.
    ASSERT_TRUE(everyList.RegisterField("SEX", "L" + std::to_string(n), false));
  }
  struct Case {
    const char* name;
    std::string sex;
    bool listed;
  };
  const Case cases[] = {
      {"listed", "1", true},
      {"listed, long", "A-CODE-LONGER-THAN-SIXTEEN", true},
      {"unlisted", "2", false},
      {"unlisted, long", "A-CODE-LONGER-THAN-SIXTEE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode episode;
    episode.items.single = {{"SEX", c.sex}};
    EXPECT_EQ(everyList.Validate(episode), c.listed);
    // The lists hold the same codes, so an unlisted value fails once per list; the parentheses
    // pick the constructor that repeats a row.
    EXPECT_EQ(ErrorsOf(episode),
              c.listed ? Errors{} : Errors(lists, Invalid("SEX", c.sex)));
  }
}

}  // namespace
}  // namespace orvane
