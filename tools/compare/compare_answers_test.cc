/*
 * Feeds pairs of small literal JSON answers to AnswerComparer and checks the line and the
 * AnswerChange that come back. The helpers parse both texts, point an AnswerSide at each text and
 * its document and run one comparison. MemberText then parses the line again and returns one
 * member in compact form, so expectations are plain text. The tests cover errors, an episode's
 * service lines, which episodes are listed, and one comparer used twice.
 */
#include "tools/compare/compare_answers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tools/io/json_text.h"

namespace orvane::cli {
namespace {

// Owns its strings, so it outlives the documents parsed by the helper that returns it.
struct Compared {
  std::string line;
  AnswerChange change;
};

// An AnswerSide only points at its text and document, so both have to live until the comparison
// returns. `dominant` and `programme` are left empty on both sides, hence equal.
Compared Compare(AnswerComparer& comparer, const std::string& before,
                 const std::string& after) {
  JsonDocument old;
  JsonDocument now;
  old.Parse(before.c_str());
  now.Parse(after.c_str());
  // EXPECT rather than ASSERT, as a fatal assertion needs a function that returns void.
  EXPECT_FALSE(old.HasParseError()) << before;
  EXPECT_FALSE(now.HasParseError()) << after;
  AnswerSide a;
  a.text = &before;
  a.answer = &old;
  AnswerSide b;
  b.text = &after;
  b.answer = &now;
  Compared compared;
  // The line number is the same for each call, which the test that compares two whole lines relies
  // on.
  comparer.Compare(1, a, b, compared.change, compared.line);
  return compared;
}

// A new comparer for each call, so nothing kept from an earlier comparison can reach the result.
Compared Compare(const std::string& before, const std::string& after) {
  AnswerComparer comparer;
  return Compare(comparer, before, after);
}

// The member `name` of the difference line, written compactly ("" when it
// has none).
std::string MemberText(const std::string& line, const char* name) {
  JsonDocument document;
  document.Parse(line.c_str());
  // An empty line fails to parse too, so a comparison that wrote nothing is told apart from a line
  // without the member.
  if (document.HasParseError() || !document.IsObject()) return "parse error";
  auto member = document.FindMember(name);
  return member == document.MemberEnd() ? "" : CompactJson(member->value);
}

TEST(AnswerComparerTest,
     ErrorsGainedAndLostAreTheMultisetDifferenceInTextOrder) {
  const std::string a = R"({"Field":"A","Message":"m","Value":"1"})";
  const std::string b = R"({"Field":"B","Message":"m","Value":"2"})";
  const std::string c = R"({"Field":"C","Message":"n","Value":"3"})";
  const std::string n1 = R"({"Field":"N","Index":1})";
  const std::string n2 = R"({"Field":"N","Index":2})";
  const std::string n3 = R"({"Field":"N","Index":3})";
  struct Case {
    std::vector<std::string> old;
    std::vector<std::string> now;
    std::string gained;
    std::string lost;
  };
  // An empty string means the member must be absent, "[]" that it is written with nothing in it.
  // In the third case b and c pair off whatever their order, which leaves both copies of a as
  // gained and nothing lost.
  const Case cases[] = {
      // The same errors in another order differ in no error.
      {{a, b, c}, {c, a, b}, "", ""},
      // Repeats count: one of two copies lost.
      {{a, a, b}, {a, c}, "[" + c + "]", "[" + a + "," + b + "]"},
      {{c, b}, {b, a, c, a}, "[" + a + "," + a + "]", "[]"},
      {{}, {c, a}, "[" + a + "," + c + "]", "[]"},
      // Numbers, whose text depends on how they were read, are compared
      // by their text.
      {{n1, n2}, {n3, n2}, "[" + n3 + "]", "[" + n1 + "]"},
      {{n2, a}, {a, b, n2}, "[" + b + "]", "[]"},
  };
  for (const Case& test : cases) {
    // A size above 1 means something follows the bracket, so commas go only between errors.
    auto list = [](const std::vector<std::string>& errors) {
      std::string text = "[";
      for (const std::string& error : errors) {
        if (text.size() > 1) text += ',';
        text += error;
      }
      return text + "]";
    };
    const std::string before =
        R"({"Success":true,"Id":"S1","Errors":)" + list(test.old) + "}";
    const std::string after =
        R"({"Success":true,"Id":"S1","Errors":)" + list(test.now) + "}";
    const Compared compared = Compare(before, after);
    SCOPED_TRACE(before + " -> " + after);
    EXPECT_EQ(MemberText(compared.line, "ErrorsGained"), test.gained);
    EXPECT_EQ(MemberText(compared.line, "ErrorsLost"), test.lost);
    // Reordered errors change the text but no error, so the line names "Other". Only that case has
    // "" for `gained`; a "[]" would count as not empty.
    EXPECT_EQ(MemberText(compared.line, "Differs"),
              test.gained.empty() ? R"(["Other"])" : R"(["Errors"])");
  }
}

// Here X and one Y pair off, which leaves Z gained and the second Y lost. E2 is equal on both
// sides and is neither listed nor counted.
TEST(AnswerComparerTest, AnEpisodesServiceLinesAreComparedAsListsWithRepeats) {
  const Compared compared = Compare(
      R"({"Id":"S1","Episodes":[{"Id":"E1","ServiceLine":["X","Y","Y"]},{"Id":"E2"}]})",
      R"({"Id":"S1","Episodes":[{"Id":"E1","ServiceLine":["Z","Y","X"]},{"Id":"E2"}]})");
  EXPECT_EQ(MemberText(compared.line, "Episodes"),
            R"([{"Index":0,"Id":"E1","ServiceLinesGained":["Z"],)"
            R"("ServiceLinesLost":["Y"],"Differs":["ServiceLine"]}])");
  EXPECT_EQ(compared.change.serviceLinesGained, std::vector<std::string>{"Z"});
  EXPECT_EQ(compared.change.serviceLinesLost, std::vector<std::string>{"Y"});
  EXPECT_EQ(compared.change.episodesChanged, 1u);
  // Once a comparer has written a line it writes the next as a new one.
  AnswerComparer comparer;
  // The Ids differ so that a line is written at all: equal texts append nothing, and back() needs
  // a line that is not empty.
  const Compared first = Compare(comparer, R"({"Id":"S1"})", R"({"Id":"S2"})");
  const Compared second = Compare(comparer, R"({"Id":"S1"})", R"({"Id":"S2"})");
  EXPECT_EQ(first.line, second.line);
  EXPECT_EQ(first.line.back(), '\n');
}

TEST(AnswerComparerTest, OnlyTheEpisodesThatDifferAreListedWithTheirIndex) {
  const std::string same = R"({"Id":"E0","ServiceLine":["X"]})";
  const std::string other = R"({"Id":"E0","ServiceLine":["Y"]})";
  auto answer = [](const std::vector<std::string>& episodes) {
    std::string text = R"({"Id":"S1","Episodes":[)";
    for (std::size_t i = 0; i < episodes.size(); ++i) {
      text += (i == 0 ? "" : ",") + episodes[i];
    }
    return text + "]}";
  };
  // Builds the expected list for episodes that go from `same` to `other`, so X is lost and Y
  // gained at each index. All share the Id E0, which leaves Index to tell them apart.
  auto listed = [](std::initializer_list<int> indexes) {
    std::string text = "[";
    for (int index : indexes) {
      if (text.size() > 1) text += ',';
      text += R"({"Index":)" + std::to_string(index) + R"(,"Id":"E0",)";
      text += R"("ServiceLinesGained":["Y"],"ServiceLinesLost":["X"],)"
              R"("Differs":["ServiceLine"]})";
    }
    return text + "]";
  };
  struct Case {
    const char* name;
    std::vector<std::string> old;
    std::vector<std::string> now;
    std::string episodes;
  };
  // In the last case the second episode has no old counterpart, so its X counts as gained and its
  // Id comes from the new side.
  const Case cases[] = {
      {"the first differs", {same, same}, {other, same}, listed({0})},
      {"one after the same",
       {same, same, same},
       {same, other, same},
       listed({1})},
      {"two apart", {same, same, same}, {same, other, other}, listed({1, 2})},
      {"the last", {same, same}, {same, other}, listed({1})},
      // Another number of episodes lists each that differs, the missing
      // one among them.
      {"one more",
       {same},
       {same, same},
       R"([{"Index":1,"Id":"E0","ServiceLinesGained":["X"],)"
       R"("ServiceLinesLost":[],"Differs":["ServiceLine"]}])"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Compared compared = Compare(answer(test.old), answer(test.now));
    EXPECT_EQ(MemberText(compared.line, "Episodes"), test.episodes);
    // The spell names only Episodes; ServiceLine is named in the episode's own Differs.
    EXPECT_EQ(MemberText(compared.line, "Differs"), R"(["Episodes"])");
  }
}

}  // namespace
}  // namespace orvane::cli
