#include "modes/dgvp.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/grouping_record.h"

namespace orvane {
namespace {

using Codes = std::vector<std::string>;

TEST(DeriveDgvpTest, TakesTheHighestRankedProcedure) {
  const NamedList procedureHierarchy = {
      {"P5", 5}, {"P9", 9}, {"Q9", 9}, {"P0", 0}, {"UNRANKED", -1}};
  struct Case {
    const char* name;
    std::optional<Codes> procedures;
    std::optional<std::string> dgvpBefore;
    std::string dgvpAfter;
  };
  const Case cases[] = {
      {"no procedure", std::nullopt, std::nullopt, ""},
      {"earlier wins a tie", Codes{"P5", "P9", "Q9"}, std::nullopt, "P9"},
      {"later and higher wins", Codes{"P0", "P5"}, std::nullopt, "P5"},
      {"rank 0 beats unranked", Codes{"UNRANKED", "P0", "ELSE"}, std::nullopt,
       "P0"},
      {"nothing ranked keeps the request's value", Codes{"UNRANKED", "ELSE"},
       "GIVEN", "GIVEN"},
      {"nothing ranked and no value", Codes{"UNRANKED"}, std::nullopt, ""},
      {"codes compare case-sensitively", Codes{"p9"}, std::nullopt, ""},
      {"a ranked code replaces the request's value", Codes{"UNRANKED", "P5"},
       "GIVEN", "P5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode episode;
    if (c.procedures) episode.items.MultiFor("Procedure") = *c.procedures;
    if (c.dgvpBefore) episode.items.SingleFor("DGVP") = *c.dgvpBefore;

    EXPECT_TRUE(DeriveDgvp(&procedureHierarchy, episode));

    ASSERT_NE(episode.items.FindSingle("DGVP"), nullptr);
    EXPECT_EQ(*episode.items.FindSingle("DGVP"), c.dgvpAfter);
    ASSERT_NE(episode.items.FindMulti("Procedure"), nullptr);
    EXPECT_EQ(*episode.items.FindMulti("Procedure"),
              c.procedures.value_or(Codes{}));
  }
}

TEST(DeriveDgvpTest, DoesNothingWithoutAHierarchy) {
  Episode episode;
  EXPECT_FALSE(DeriveDgvp(nullptr, episode));
  EXPECT_TRUE(episode.items.single.empty());
  EXPECT_TRUE(episode.items.multi.empty());
}

}  // namespace
}  // namespace orvane
