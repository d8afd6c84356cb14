/*
 * Checks the small tables and records that hold request fields: the field catalogue, the single
 * and multi item maps, the name numbering, and the error and spell records. Each test builds its
 * own objects, so none depends on another having run. Within a test the order of calls matters,
 * because later checks look at what earlier writes, moves or clears left behind. Several tests
 * cross a size limit on purpose, where storage changes from one form to another or refuses more.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/field_catalogue.h"
#include "records/grouping_record.h"
#include "records/name_index.h"

namespace orvane {
namespace {

TEST(FieldCatalogueTest, KindsAreLookedUpByExactName) {
  struct Case {
    const char* name;
    FieldKind kind;
  } cases[] = {
      {"Diagnosis", FieldKind::Multi}, {"diagnosis", FieldKind::Unknown},
      {"SpellId", FieldKind::Unknown}, {"Procedure", FieldKind::Multi},
      {"WardSec", FieldKind::Multi},   {"ServiceLine", FieldKind::Multi},
      {"CSNum", FieldKind::Single},    {"Loopback3", FieldKind::Single},
      {"Id", FieldKind::Single},       {"Id ", FieldKind::Unknown},
      {"", FieldKind::Unknown},        {"REFSOURC", FieldKind::Single},
  };
  for (const Case& c : cases) {
    // One check serves every row and does not stop the loop, so the trace is what tells which name
    // failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FieldCatalogue::KindOf(c.name), c.kind);
  }
}

// The expected lists put persistOnCopy before required for Diagnosis but after it for CLASSPAT, so
// no single sorted order would satisfy both.
TEST(FieldCatalogueTest, AttributesKeepTheirPublishingOrder) {
  // A null answer does not mean an unknown name: CSNum is a known Single field that has no
  // attributes.
  EXPECT_EQ(FieldCatalogue::AttributesOf("CSNum"), nullptr);
  EXPECT_EQ(FieldCatalogue::AttributesOf("Unknown"), nullptr);
  // Asserted rather than expected, because the next check dereferences the pointer.
  ASSERT_NE(FieldCatalogue::AttributesOf("REFSOURC"), nullptr);
  EXPECT_EQ(*FieldCatalogue::AttributesOf("REFSOURC"),
            (FieldAttributes{{"required", "true"}, {"default", "05"}}));
  EXPECT_EQ(*FieldCatalogue::AttributesOf("Diagnosis"),
            (FieldAttributes{{"uppercase", "true"},
                             {"persistOnCopy", "true"},
                             {"persistOnCopyLimit", "1"},
                             {"required", "true"},
                             {"requiredLimit", "1"}}));
  EXPECT_EQ(
      *FieldCatalogue::AttributesOf("CLASSPAT"),
      (FieldAttributes{
          {"required", "true"}, {"default", "1"}, {"persistOnCopy", "true"}}));
}

TEST(DataItemsTest, LookingUpToWriteCreatesTheItemEmpty) {
  DataItems items;
  EXPECT_EQ(items.FindSingle("PROCODET"), nullptr);
  // This call is itself the write that creates the item, which is why the same look-up gives null
  // before it and an empty text after it.
  EXPECT_EQ(items.SingleFor("PROCODET"), "");
  ASSERT_NE(items.FindSingle("PROCODET"), nullptr);
  EXPECT_EQ(*items.FindSingle("PROCODET"), "");

  EXPECT_EQ(items.FindMulti("Diagnosis"), nullptr);
  items.MultiFor("Diagnosis").push_back("A1");
  ASSERT_NE(items.FindMulti("Diagnosis"), nullptr);
  EXPECT_EQ(*items.FindMulti("Diagnosis"), std::vector<std::string>{"A1"});
  // The two maps are independent.
  EXPECT_EQ(items.FindSingle("Diagnosis"), nullptr);
}

TEST(DataItemsTest, AddSingleIfAbsentKeepsAnExistingText) {
  DataItems items;
  items.SingleFor("CSNum") = "12=";
  // With the item already there, the empty text offered here is dropped and "12=" stays.
  items.AddSingleIfAbsent("CSNum", "");
  EXPECT_EQ(*items.FindSingle("CSNum"), "12=");
  items.AddSingleIfAbsent("Age", "");
  EXPECT_EQ(*items.FindSingle("Age"), "");
}

TEST(DataItemsTest, ItemsKeepTheirAddressesAndTablesCompareByContent) {
  DataItems items;
  // Addresses are noted while the table is still growing, so storage that moved earlier items to
  // make room would fail the pointer comparison below.
  std::vector<const std::string*> texts;
  // Past the items kept in place, into the overflow.
  for (int i = 0; i < 40; ++i) {
    std::string& text = items.SingleFor("F" + std::to_string(i));
    text = "v" + std::to_string(i);
    texts.push_back(&text);
  }
  // This reference is taken before ten more lists are added and written through afterwards, so it
  // must stay valid across those insertions.
  std::vector<std::string>& list = items.MultiFor("Diagnosis");
  for (int i = 0; i < 10; ++i) items.MultiFor("M" + std::to_string(i));
  list.push_back("D1");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(items.FindSingle("F" + std::to_string(i)), texts[i]);
    EXPECT_EQ(*texts[i], "v" + std::to_string(i));
  }
  EXPECT_EQ(items.FindMulti("Diagnosis"), &list);
  EXPECT_EQ(items.FindSingle("F4"), texts[4]);
  // Near misses: a bare prefix of stored names, and the first number after the last one stored,
  // F39.
  EXPECT_EQ(items.FindSingle("F"), nullptr);
  EXPECT_EQ(items.FindSingle("F40"), nullptr);
  // Names are compared byte for byte, NUL included.
  items.SingleFor(std::string_view("A\0B", 3)) = "nul";
  EXPECT_EQ(items.FindSingle("A"), nullptr);
  // The length is given explicitly because a view made from the bare literal would stop at the NUL
  // and look up "A" instead.
  EXPECT_EQ(*items.FindSingle(std::string_view("A\0B", 3)), "nul");

  DataItems copy = items;
  EXPECT_TRUE(copy.single == items.single);
  EXPECT_TRUE(copy.multi == items.multi);
  // The copy owns its texts at addresses of its own, so the change to F30 below leaves the
  // original alone.
  EXPECT_NE(copy.FindSingle("F30"), items.FindSingle("F30"));
  copy.SingleFor("F30") = "changed";
  EXPECT_FALSE(copy.single == items.single);
  // Order does not matter, and the first of a name given twice stays.
  const DataItems::SingleMap forward = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
  const DataItems::SingleMap backward = {{"B", "2"}, {"A", "1"}};
  EXPECT_TRUE(forward == backward);
  // Three pairs go in, but the second "A" is discarded, leaving A=1 and B=2.
  EXPECT_EQ(forward.size(), 2u);
}

// Names are found by a tag of their length and three of their bytes, then
// compared whole: names that share a tag, the empty name, names past the
// places in place, and tables emptied by moving or clearing.
TEST(DataItemsTest, NamesThatShareATagAreToldApart) {
  DataItems::SingleMap table;
  // The same length and the same first, middle and last bytes.
  table["AbCdE"] = "first";
  table["AxCyE"] = "second";
  table[""] = "empty";
  for (int i = 0; i < 20; ++i)
    table["F" + std::to_string(i)] = std::to_string(i);
  // Two names sharing a tag, the empty name and F0 to F19 make 23.
  ASSERT_EQ(table.size(), 23u);
  EXPECT_EQ(*table.Find("AbCdE"), "first");
  EXPECT_EQ(*table.Find("AxCyE"), "second");
  EXPECT_EQ(*table.Find(""), "empty");
  EXPECT_EQ(table.Find("AbCdF"), nullptr);
  EXPECT_EQ(table.Find("AbCd"), nullptr);
  EXPECT_EQ(*table.Find("F0"), "0");
  EXPECT_EQ(*table.Find("F19"), "19");  // kept out of place

  DataItems::SingleMap moved = std::move(table);
  EXPECT_EQ(*moved.Find("AxCyE"), "second");
  EXPECT_EQ(*moved.Find("F19"), "19");
  // A moved-from table is empty, and usable.
  EXPECT_EQ(table.Find("AbCdE"), nullptr);
  // The empty name is asked for as well, since a vacated place must not pass for an item whose
  // name is empty.
  EXPECT_EQ(table.Find(""), nullptr);
  table["AbCdE"] = "again";
  EXPECT_EQ(*table.Find("AbCdE"), "again");
  EXPECT_EQ(table.size(), 1u);

  DataItems::SingleMap assigned;
  assigned["x"] = "y";
  assigned = std::move(moved);
  // Move assignment replaces the old contents instead of merging with them.
  EXPECT_EQ(assigned.Find("x"), nullptr);
  EXPECT_EQ(*assigned.Find("AbCdE"), "first");
  EXPECT_EQ(moved.Find("AbCdE"), nullptr);

  assigned.clear();
  EXPECT_EQ(assigned.Find("AbCdE"), nullptr);
  EXPECT_EQ(assigned.Find(""), nullptr);
  EXPECT_TRUE(assigned.empty());

  DataItems::MultiMap lists;  // fewer places in place than tags in a four
  for (int i = 0; i < 9; ++i) lists["L" + std::to_string(i)] = {"v"};
  EXPECT_NE(lists.Find("L5"), nullptr);
  EXPECT_NE(lists.Find("L8"), nullptr);
  EXPECT_EQ(lists.Find("L9"), nullptr);
}

TEST(NameIndexTest, NumbersNamesUpToItsCapacity) {
  NameIndex index;
  EXPECT_EQ(index.Find("A"), NameIndex::kAbsent);
  // Fills the index completely: numbers run from 0 to 65534, which leaves 65535 free as the
  // end-of-chain mark in the 16-bit links.
  for (std::size_t i = 0; i < NameIndex::kCapacity; ++i) {
    ASSERT_EQ(index.Add("N" + std::to_string(i)), static_cast<int32_t>(i));
  }
  // Add looks for the name before it checks capacity, so a full index still gives a known name its
  // number.
  EXPECT_EQ(index.Add("N7"), 7);
  EXPECT_EQ(index.Add("one too many"), NameIndex::kAbsent);
  EXPECT_EQ(index.Find("one too many"), NameIndex::kAbsent);
  // Samples 66 names, 0 to 64805, because with 256 buckets a full index averages about 256 names a
  // chain.
  for (std::size_t i = 0; i < NameIndex::kCapacity; i += 997) {
    ASSERT_EQ(index.Find("N" + std::to_string(i)), static_cast<int32_t>(i));
  }
  EXPECT_EQ(index.Find(std::string_view("N1\0", 3)), NameIndex::kAbsent);
  index.Clear();
  EXPECT_EQ(index.Find("N1"), NameIndex::kAbsent);
  // Numbering restarts at 0 after Clear, and the empty name takes a number like any other.
  EXPECT_EQ(index.Add(""), 0);
  EXPECT_EQ(index.Find(""), 0);
}

TEST(GroupingErrorTest, EachFormReadsAsTheAnswerShowsIt) {
  const GroupingError value =
      GroupingError::ValueError("SEX", "9", 3, ErrorSection::Episode);
  EXPECT_EQ(MessageText(value), "is invalid");
  EXPECT_EQ(ShownValue(value), "9");
  // The 3 passed in above is not shown as an index.
  EXPECT_EQ(ShownIndex(value), "");

  const GroupingError position =
      GroupingError::PositionError("Diagnosis", "", 0, 2);
  // Zero is kept as a real position and written as text, not treated as missing.
  EXPECT_EQ(position.index, "0");
  EXPECT_EQ(position.section, ErrorSection::Episode);
  EXPECT_EQ(MessageText(position), "is blank");
  EXPECT_EQ(GroupingError::PositionError("Diagnosis", "X", -12, 3).index,
            "-12");

  GroupingError message = GroupingError::MessageError("PLUGIN", "Went wrong");
  // Set by hand to prove that a message error shows no index even when the field holds one.
  message.index = "7";
  EXPECT_EQ(MessageText(message), "Went wrong");
  EXPECT_EQ(ShownValue(message), "");
  EXPECT_EQ(ShownIndex(message), "");
  EXPECT_EQ(message.messageNumber, 1);

  EXPECT_EQ(SectionText(ErrorSection::Spell), "spell");
  EXPECT_EQ(SectionText(ErrorSection::Episode), "episode");
}

TEST(GroupingRecordTest, NewRecordsStartUnsuccessfulAndEmpty) {
  Spell spell;
  EXPECT_FALSE(spell.success);
  EXPECT_TRUE(spell.errors.empty());
  EXPECT_TRUE(spell.items.single.empty());
  EXPECT_TRUE(spell.episodes.empty());
  EXPECT_EQ(spell.resultRecord, &spell);

  Episode episode;
  // The error keeps its own Spell section although it is added to an episode.
  episode.AddError(GroupingError::ValueError("Id", "", 2, ErrorSection::Spell));
  episode.AddError(GroupingError::MessageError("X", "second"));
  // Guards the indexing below, which would read past the end if an error had been lost.
  ASSERT_EQ(episode.errors.size(), 2u);
  EXPECT_EQ(SectionText(episode.errors[0].section), "spell");
  EXPECT_EQ(episode.errors[1].text, "second");
}

}  // namespace
}  // namespace orvane
