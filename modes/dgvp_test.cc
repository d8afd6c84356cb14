/*
 * Runs DeriveDgvp against reference data loaded from a small text set, so ranks pass through the
 * real loader and code index. The first test compares "DGVP" before and after for a table of
 * procedure lists; the second checks that a null argument leaves the episode as it was.
 */
#include "modes/dgvp.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/grouping_record.h"
#include "referencedata/reference_data.h"
#include "tests/support/enciphered_files.h"

namespace orvane {
namespace {

using Codes = std::vector<std::string>;

// "ProcHier" as the lists file gives it, beside a list that ranks the same
// codes otherwise and must not count.
class DeriveDgvpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "Other" is built to give wrong winners if it counted: for P0 then P5 it would pick P0 with
    // 50 over 1, while "ProcHier" picks P5 with 5 over 0.
    testing::PlainReferenceSet set;
    set.lists =
        "ProcHier,P5,5\nProcHier,P9,9\nProcHier,Q9,9\nProcHier,P0,0\n"
        "ProcHier,UNRANKED,\n"
        "Other,P5,1\nOther,P0,50\nOther,UNRANKED,70\nOther,ELSE,80\n";
    // A fatal failure in SetUp keeps the test body from running, so no test sees a half-loaded
    // set.
    ASSERT_TRUE(set.LoadInto(data));
    procedureHierarchy = &data.lists().at("ProcHier");
  }

  ReferenceData data;
  const NamedList* procedureHierarchy = nullptr;
};

TEST_F(DeriveDgvpTest, TakesTheHighestRankedProcedure) {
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

    EXPECT_TRUE(DeriveDgvp(procedureHierarchy, &data.codeIndex(), episode));

    ASSERT_NE(episode.items.FindSingle("DGVP"), nullptr);
    EXPECT_EQ(*episode.items.FindSingle("DGVP"), c.dgvpAfter);
    // The derivation creates an empty "Procedure" list when there was none, and must not reorder
    // or drop given codes.
    ASSERT_NE(episode.items.FindMulti("Procedure"), nullptr);
    EXPECT_EQ(*episode.items.FindMulti("Procedure"),
              c.procedures.value_or(Codes{}));
  }
}

TEST_F(DeriveDgvpTest, DoesNothingWithoutAHierarchyOrAnIndex) {
  for (const bool hierarchy : {false, true}) {
    SCOPED_TRACE(hierarchy ? "no index" : "no hierarchy");
    Episode episode;
    episode.items.multi["Procedure"] = {"P5"};
    // First pass: null hierarchy with a real index. Second pass: the reverse, so each null is
    // tested alone.
    EXPECT_FALSE(DeriveDgvp(hierarchy ? procedureHierarchy : nullptr,
                            hierarchy ? nullptr : &data.codeIndex(), episode));
    // No "DGVP" may appear, not even an empty one.
    EXPECT_TRUE(episode.items.single.empty());
    EXPECT_EQ(episode.items.multi.size(), 1u);
  }
}

}  // namespace
}  // namespace orvane
