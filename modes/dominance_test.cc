/*
 * Checks the dominance steps on hand-made rank lists and maps, without loading reference data.
 * Most tests are tables of cases: each case builds a fresh record, runs one step and compares the
 * items afterwards. Absent and empty items are told apart throughout, because some steps create
 * the item they read and others must not. The last test covers null reference data for all the
 * steps.
 */
#include "modes/dominance.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/grouping_record.h"

namespace orvane {
namespace {

using Codes = std::vector<std::string>;

// Keeps an absent item (nullopt) distinct from one that is present but empty, which a plain string
// comparison would blur.
std::optional<std::string> Single(const GroupingRecord& record,
                                  const char* name) {
  const std::string* text = record.items.FindSingle(name);
  return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

Episode WithServiceLines(const Codes& codes) {
  Episode episode;
  episode.items.MultiFor("ServiceLine") = codes;
  return episode;
}

TEST(SelectEpisodeDominantServiceLineTest, HighestRankWinsEarlierWinsTies) {
  // "UNRANKED" is listed with -1, while the cases' "ELSE" and "x" are not listed at all; both ways
  // of having no rank must lose. "x" also shows that case matters, since "X" has rank 3.
  const NamedList ranks = {
      {"X", 3}, {"Y", 3}, {"Z", 7}, {"ZERO", 0}, {"UNRANKED", -1}};
  struct Case {
    const char* name;
    std::optional<Codes> serviceLines;
    std::optional<std::string> before;
    std::optional<std::string> after;
    bool chosen;
  };
  // Traced for X, Z, Y: X leads with 3, Z takes over with 7, and Y with 3 does not beat it, so Z
  // stays.
  const Case cases[] = {
      {"tie goes to the earlier", Codes{"X", "Y"}, std::nullopt, "X", true},
      {"tie goes to the earlier, other order", Codes{"Y", "X"}, std::nullopt,
       "Y", true},
      {"strictly higher later wins", Codes{"X", "Z", "Y"}, std::nullopt, "Z",
       true},
      {"rank 0 can win", Codes{"UNRANKED", "ZERO"}, std::nullopt, "ZERO", true},
      {"unranked and unknown never win", Codes{"UNRANKED", "ELSE", "x"},
       std::nullopt, std::nullopt, false},
      {"no winner keeps the request's value", Codes{"ELSE"}, "GIVEN", "GIVEN",
       false},
      {"a winner replaces the request's value", Codes{"ELSE", "Y"}, "GIVEN",
       "Y", true},
      {"no service line item", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode episode;
    if (c.serviceLines) episode.items.MultiFor("ServiceLine") = *c.serviceLines;
    if (c.before) episode.items.SingleFor("DominantServiceLine") = *c.before;

    EXPECT_EQ(SelectEpisodeDominantServiceLine(&ranks, episode), c.chosen);

    EXPECT_EQ(Single(episode, "DominantServiceLine"), c.after);
    // Selecting must not create an empty "ServiceLine" list on an episode that had none.
    EXPECT_EQ(episode.items.FindMulti("ServiceLine") != nullptr,
              c.serviceLines.has_value());
  }
}

TEST(SelectSpellDominantServiceLineTest, RanksEveryEpisodeNotMarkedWithEquals) {
  // B and C share rank 5 so that ties can be set up both within an episode and across two.
  const NamedList ranks = {{"A", 2}, {"B", 5}, {"C", 5}, {"UNRANKED", -1}};
  struct EpisodeShape {
    std::optional<std::string> csNum;
    std::optional<Codes> serviceLines;
  };
  struct Case {
    const char* name;
    std::vector<EpisodeShape> episodes;
    std::optional<std::string> after;
    bool chosen;
  };
  // In the skipping case "12=" removes B with 5, so A wins with just 2; if the episode were
  // ranked, B would win. In "1=2" the sign is not last, so B counts.
  const Case cases[] = {
      {"tie across episodes goes to the earlier",
       {{std::nullopt, Codes{"A", "B"}}, {std::nullopt, Codes{"C"}}},
       "B",
       true},
      {"tie within an episode goes to the earlier code",
       {{std::nullopt, Codes{"C", "B"}}},
       "C",
       true},
      {"later episode ranked strictly higher wins",
       {{std::nullopt, Codes{"A"}}, {std::nullopt, Codes{"B"}}},
       "B",
       true},
      {"CSNum ending in = is skipped",
       {{"12=", Codes{"B"}}, {std::nullopt, Codes{"A"}}},
       "A",
       true},
      {"CSNum of = alone is skipped", {{"=", Codes{"B"}}}, std::nullopt, false},
      {"= elsewhere in CSNum takes part",
       {{"=12", Codes{"A"}}, {"1=2", Codes{"B"}}},
       "B",
       true},
      {"empty CSNum takes part", {{"", Codes{"B"}}}, "B", true},
      {"episode without service lines contributes nothing",
       {{std::nullopt, std::nullopt}, {std::nullopt, Codes{"A"}}},
       "A",
       true},
      {"unranked codes never win",
       {{std::nullopt, Codes{"UNRANKED", "ELSE"}}},
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spell spell;
    for (const EpisodeShape& shape : c.episodes) {
      Episode& episode = spell.episodes.emplace_back();
      // Items are set only when the case gives them, so an absent "CSNum" and an empty one are
      // tested separately.
      if (shape.csNum) episode.items.SingleFor("CSNum") = *shape.csNum;
      if (shape.serviceLines) {
        episode.items.MultiFor("ServiceLine") = *shape.serviceLines;
      }
    }

    EXPECT_EQ(SelectSpellDominantServiceLine(&ranks, spell), c.chosen);

    EXPECT_EQ(Single(spell, "DominantServiceLine"), c.after);
    // The winner belongs to the spell alone; the episodes it was taken from must not gain the
    // item.
    for (const Episode& episode : spell.episodes) {
      EXPECT_EQ(episode.items.FindSingle("DominantServiceLine"), nullptr);
    }
  }
}

TEST(SelectSpellDominantServiceLineTest, SpellWithoutEpisodesChoosesNothing) {
  const NamedList ranks = {{"A", 2}};
  Spell spell;
  // A value set beforehand shows that an empty spell is left alone, not reset to an empty string.
  spell.items.SingleFor("DominantServiceLine") = "GIVEN";
  EXPECT_FALSE(SelectSpellDominantServiceLine(&ranks, spell));
  EXPECT_EQ(Single(spell, "DominantServiceLine"), "GIVEN");
}

TEST(SetDominantNpocTest, LooksUpTheDominantServiceLine) {
  // "SL2" maps to an empty programme on purpose: a found entry overwrites "GIVEN" even with an
  // empty value, whereas a code that is not found keeps it.
  const ServiceLineMap npoc = {{"SL1", "NP1"}, {"SL2", ""}};
  struct Case {
    const char* name;
    std::optional<std::string> dominant;
    std::optional<std::string> npocBefore;
    std::optional<std::string> npocAfter;
  };
  const Case cases[] = {
      {"found", "SL1", std::nullopt, "NP1"},
      {"found replaces the request's value", "SL1", "GIVEN", "NP1"},
      {"found with an empty programme", "SL2", "GIVEN", ""},
      {"not found leaves it absent", "sl1", std::nullopt, std::nullopt},
      {"not found keeps the request's value", "SL9", "GIVEN", "GIVEN"},
      {"no dominant line", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode episode;
    if (c.dominant)
      episode.items.SingleFor("DominantServiceLine") = *c.dominant;
    if (c.npocBefore) episode.items.SingleFor("DominantNpoc") = *c.npocBefore;

    // True means that the map was there, not that the code was found, so it is expected in every
    // case.
    EXPECT_TRUE(SetDominantNpoc(&npoc, episode));

    EXPECT_EQ(Single(episode, "DominantNpoc"), c.npocAfter);
    // The step reads the dominant line without changing it, but an absent one exists as an empty
    // string afterwards.
    EXPECT_EQ(Single(episode, "DominantServiceLine"), c.dominant.value_or(""));
  }
}

TEST(MapDominantServiceLineTest, ReplacesTheCodeByItsOutputCode) {
  // Mapping happens once: "SL1" becomes "OUT1", not what "OUT1" maps to.
  const ServiceLineMap output = {{"SL1", "OUT1"}, {"OUT1", "AGAIN"}};
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  // "SL9" has no entry and must come through unchanged, not emptied.
  const Case cases[] = {
      {"mapped", "SL1", "OUT1"},
      {"unmapped stays", "SL9", "SL9"},
      {"absent becomes empty", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spell spell;
    if (c.before) spell.items.SingleFor("DominantServiceLine") = *c.before;

    EXPECT_TRUE(MapDominantServiceLine(&output, spell));

    EXPECT_EQ(Single(spell, "DominantServiceLine"), c.after);
  }
}

TEST(FinaliseServiceLinesTest, MapsThenSortsByOutputCode) {
  // "30C" is both an output code and a key, so mapping a value twice would turn "CARD" into
  // "AGAIN". "HIGH" gives bytes above the ASCII range for the sort order case.
  const ServiceLineMap output = {{"CARD", "30C"},
                                 {"ONC", "20O"},
                                 {"REN", "10R"},
                                 {"30C", "AGAIN"},
                                 {"HIGH", "\xC3\xA9"}};
  struct Case {
    const char* name;
    std::optional<Codes> before;
    Codes after;
  };
  // CARD, REN, ONC become 30C, 10R, 20O and then sort to 10R, 20O, 30C; sorting before mapping
  // would give 30C, 20O, 10R. For the bytes case, 0xC3 is 195 and follows "z" at 122, but as a
  // signed char it would be -61 and come first.
  const Case cases[] = {
      {"sorted by output code, not by code or by position",
       Codes{"CARD", "REN", "ONC"},
       {"10R", "20O", "30C"}},
      {"unmapped codes stay and sort with the rest",
       Codes{"ZZZ", "CARD", "AB", "ABC", "A"},
       {"30C", "A", "AB", "ABC", "ZZZ"}},
      {"bytes compare unsigned",
       Codes{"HIGH", "z", "Z"},
       {"Z", "z", "\xC3\xA9"}},
      {"duplicates stay", Codes{"CARD", "REN", "CARD"}, {"10R", "30C", "30C"}},
      {"absent list is created empty", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode episode;
    if (c.before) episode.items.MultiFor("ServiceLine") = *c.before;

    EXPECT_TRUE(FinaliseServiceLines(&output, episode));

    // The list must exist even when the case gave none, since this step creates it.
    ASSERT_NE(episode.items.FindMulti("ServiceLine"), nullptr);
    EXPECT_EQ(*episode.items.FindMulti("ServiceLine"), c.after);
  }
}

// A mode that is not prepared must leave the records exactly as they came.
TEST(DominanceTest, StepsWithoutReferenceDataTouchNothing) {
  Spell spell;
  // The codes are out of order, so a sort that ran despite the missing map would show.
  spell.episodes.push_back(WithServiceLines({"B", "A"}));
  // An episode with no items at all reveals a step that creates one before it tests its pointer.
  spell.episodes.push_back(Episode());
  EXPECT_FALSE(SelectEpisodeDominantServiceLine(nullptr, spell.episodes[0]));
  EXPECT_FALSE(SelectSpellDominantServiceLine(nullptr, spell));
  EXPECT_FALSE(SetDominantNpoc(nullptr, spell));
  EXPECT_FALSE(SetDominantNpoc(nullptr, spell.episodes[1]));
  EXPECT_FALSE(MapDominantServiceLine(nullptr, spell));
  EXPECT_FALSE(FinaliseServiceLines(nullptr, spell.episodes[0]));
  EXPECT_FALSE(FinaliseServiceLines(nullptr, spell.episodes[1]));

  // Empty containers, not just empty values: no step may have added a "DominantServiceLine" or
  // "DominantNpoc" item.
  EXPECT_TRUE(spell.items.single.empty());
  EXPECT_TRUE(spell.items.multi.empty());
  EXPECT_TRUE(spell.episodes[0].items.single.empty());
  EXPECT_EQ(*spell.episodes[0].items.FindMulti("ServiceLine"),
            (Codes{"B", "A"}));
  EXPECT_TRUE(spell.episodes[1].items.single.empty());
  EXPECT_TRUE(spell.episodes[1].items.multi.empty());
}

}  // namespace
}  // namespace orvane
