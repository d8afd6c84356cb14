/*
 * Checks what a reporter hears of a load, mostly by enciphering files into a temporary folder and
 * loading them. RecordingReporter turns each call into a line of text and keeps a copy of each
 * LoadEnd, so that a test can compare the whole story or single fields of the ending. PaddingOf()
 * is tried alone, then through service line maps with different last bytes, and then whole sets of
 * files are loaded with faults in their records. Some loads are repeated without a reporter, to
 * show that listening leaves the tables as they are.
 */
#include "referencedata/load_reporter.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "referencedata/reference_data.h"
#include "referencedata/reference_file_loaders.h"
#include "referencedata/reference_files.h"
#include "tests/support/enciphered_files.h"

namespace orvane {
namespace {

using testing::PlainReferenceSet;
using testing::TempFolder;
using Lines = std::vector<std::string>;

// Copies the text, as the views go with the next record. Quotes around a field are gone by now,
// but a newline inside it stays.
std::string Joined(const std::vector<std::string_view>& fields) {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += '|';
    text += fields[i];
  }
  return text;
}

std::string At(const RecordPlace& at) {
  return std::to_string(at.record) + "." + std::to_string(at.line);
}

// Writes down every call, one line each, so that a test compares the whole
// story of a load.
class RecordingReporter : public LoadReporter {
 public:
  void Unopened(const ReferenceFile& file, OpenFailure why) override {
    lines.push_back(std::string("unopened ") + file.name + " " +
                    std::to_string(static_cast<int>(why)));
  }
  void Opened(const ReferenceFile& file) override {
    lines.push_back(std::string("opened ") + file.name);
  }
  void Taken(const ReferenceFile& file,
             const std::vector<std::string_view>& fields,
             const RecordPlace& at) override {
    lines.push_back(std::string("taken ") + file.name + " " + At(at) + " " +
                    Joined(fields));
  }
  void Skipped(const ReferenceFile& file,
               const std::vector<std::string_view>& fields,
               const RecordPlace& at, SkipReason why,
               std::size_t column) override {
    // Enumerators are written as their numbers, counted from 0 in declaration order (4 is
    // kMissingRule), so putting a new one before others changes the texts expected below.
    lines.push_back(std::string("skipped ") + file.name + " " + At(at) + " " +
                    Joined(fields) + " why " +
                    std::to_string(static_cast<int>(why)) + " column " +
                    std::to_string(column));
  }
  void NumberChanged(const ReferenceFile& file,
                     const std::vector<std::string_view>& fields,
                     const RecordPlace& at, NumberChange how,
                     std::size_t column) override {
    lines.push_back(std::string("changed ") + file.name + " " + At(at) + " " +
                    Joined(fields) + " how " +
                    std::to_string(static_cast<int>(how)) + " column " +
                    std::to_string(column));
  }
  void Ended(const ReferenceFile& file, const LoadEnd& end) override {
    std::string line = std::string("ended ") + file.name;
    // Null fields mean that the data ended first; there is then no ending record whose place and
    // field count could be told.
    if (end.fields != nullptr) {
      line += " at " + At(end.place) + " " + std::to_string(end.fieldCount) +
              " fields";
    }
    line += " after " + std::to_string(end.recordsAfter) +
            (end.onlyBlankAfter ? " blank" : " not-blank");
    if (end.isPadding) line += " is-padding";
    line += " padding " + std::to_string(static_cast<int>(end.padding)) + "/" +
            std::to_string(end.paddingBytes);
    line += end.endsWithLineEnd ? " line-end" : " no-line-end";
    line += " bytes " + std::to_string(end.bytes);
    lines.push_back(line);
    ends.push_back(end);
    // The vector it points to need not outlive this call, so the copy must not keep the pointer.
    ends.back().fields = nullptr;
  }

  Lines lines;
  std::vector<LoadEnd> ends;
};

// The cases stand on both sides of each limit: eight bytes of value 8 are padding and nine of
// value 9 are not; three of value 3 are, two are not. A tab is byte 9, past the largest count.
// Tails with NUL bytes state their length, because a string made from a bare literal stops at the
// first NUL.
TEST(PaddingTest, PaddingAfterTheLastLineEndIsToldByItsBytes) {
  struct Case {
    const char* name;
    std::string tail;
    Padding padding;
  } cases[] = {
      {"nothing", "", Padding::kNone},
      {"NUL bytes", std::string(5, '\0'), Padding::kFiller},
      {"blanks", "       ", Padding::kFiller},
      {"quotes, ours", "\"\"\"", Padding::kFiller},
      {"a mix", std::string("\0 \"", 3), Padding::kFiller},
      {"two blocks of NUL bytes", std::string(15, '\0'), Padding::kFiller},
      {"PKCS#7 of 3", "\x03\x03\x03", Padding::kCountBytes},
      {"PKCS#7 of a whole block", std::string(8, '\x08'), Padding::kCountBytes},
      {"ANSI X.923", std::string("\0\0\0\x04", 4), Padding::kZerosThenCount},
      {"ISO/IEC 7816-4", std::string("\x80\0\0", 3), Padding::kMarkerThenZeros},
      {"ISO/IEC 7816-4 alone", "\x80", Padding::kMarkerThenZeros},
      {"a record cut short", "SL1,NP", Padding::kNone},
      {"text before NUL bytes", std::string("ab\0\0", 4), Padding::kNone},
      {"a count that is not the length", "\x03\x03", Padding::kNone},
      {"a count beyond a block", std::string(9, '\x09'), Padding::kNone},
      {"a tab", "\t", Padding::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PaddingOf(c.tail), c.padding);
  }
}

// Writes `plain` followed by `padding`, enciphered by whole blocks as a
// writer of its own would, and loads it as a service line map with a
// reporter.
class LoadEndTest : public ::testing::Test {
 protected:
  LoadEnd LoadWith(const std::string& plain, const std::string& padding) {
    const std::string text = plain + padding;
    // Whole blocks, so that no padding of ours is added.
    EXPECT_EQ(text.size() % 8, 0u);
    const std::string path = folder.WriteRaw(
        "map.csv.enc", testing::Encipher(text, ReferenceDataKey(), false));
    RecordingReporter reporter;
    ServiceLineMap table;
    EXPECT_TRUE(LoadServiceLineMap(path, ReferenceDataKey(),
                                   kServiceLineToNpocFile, table, &reporter));
    // The same table as a load that tells no one.
    ServiceLineMap alone;
    LoadServiceLineMap(path, ReferenceDataKey(), kServiceLineToNpocFile, alone);
    // Equal sizes, with each entry of `alone` found in `table`, make the maps the same; without
    // the sizes, extra entries in `table` would go unseen.
    EXPECT_EQ(table.size(), alone.size());
    for (const auto& [name, value] : alone) {
      const auto found = table.find(name);
      EXPECT_TRUE(found != table.end() && found->second == value) << name;
    }
    EXPECT_EQ(reporter.ends.size(), 1u);
    // EXPECT_EQ lets the function go on after a failure, and front() of an empty vector is
    // undefined.
    return reporter.ends.empty() ? LoadEnd() : reporter.ends.front();
  }

  TempFolder folder;
};

TEST_F(LoadEndTest, PaddingIsToldApartFromARecordCutShort) {
  // These are 16 bytes, so what a case adds must come to a multiple of 8, such as "SL3,NP\n" of 7
  // bytes and one blank.
  const std::string records = "SL1,NP1\nSL2,NP2\n";
  struct Case {
    const char* name;
    std::string plain;
    std::string padding;
    // Whether a record without exactly two fields ended the load. NUL bytes alone make a one-field
    // record and do so; "SL3,NP3" with a NUL byte behind it still has two fields, so the load runs
    // on to the end of the data.
    bool endingRecord;
    bool isPadding;
    Padding kind;
    bool endsWithLineEnd;
  } cases[] = {
      {"NUL bytes", records, std::string(8, '\0'), true, true, Padding::kFiller,
       true},
      {"blanks", records + "SL3,NP\n", " ", true, true, Padding::kFiller, true},
      {"PKCS#7", records, std::string(8, '\x08'), true, true,
       Padding::kCountBytes, true},
      {"ANSI X.923", records + "SL3,N\n", std::string("\0\x02", 2), true, true,
       Padding::kZerosThenCount, true},
      {"ISO/IEC 7816-4", records + "SL3,\n", std::string("\x80\0\0", 3), true,
       true, Padding::kMarkerThenZeros, true},
      // Our own writer's quotes vanish in the reader: no record at all.
      {"quotes", records + "SL,N\n", "\"\"\"", false, false, Padding::kFiller,
       true},
      {"no padding", records, "", false, false, Padding::kNone, true},
      {"a last record without its line end", records + "SL3,NP33", "", false,
       false, Padding::kNone, false},
      {"a record cut short before NUL bytes", records + "SL3",
       std::string(5, '\0'), true, false, Padding::kNone, false},
      {"a NUL byte in a last record's value", records + "SL3,NP3",
       std::string(1, '\0'), false, false, Padding::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadEnd end = LoadWith(c.plain, c.padding);
    EXPECT_EQ(end.fieldCount != 0, c.endingRecord);
    EXPECT_EQ(end.isPadding, c.isPadding);
    EXPECT_EQ(end.padding, c.kind);
    EXPECT_EQ(end.endsWithLineEnd, c.endsWithLineEnd);
    EXPECT_EQ(end.recordsAfter, 0u);
    EXPECT_EQ(end.bytes % 8, 0u);
  }
}

TEST_F(LoadEndTest, WhatFollowsTheEndingRecordIsCounted) {
  // The first blank line is record 2, and its single empty field ends the load. The reader then
  // gives the second blank line and the padding, a count of 2 that drops to 1 once the padding is
  // recognised.
  LoadEnd end = LoadWith("SL1,NP1\n\n\n", std::string(6, '\0'));
  EXPECT_EQ(end.fieldCount, 1u);
  EXPECT_EQ(end.place.record, 2u);
  EXPECT_FALSE(end.isPadding);
  // The second blank line, not the padding after it.
  EXPECT_EQ(end.recordsAfter, 1u);
  EXPECT_TRUE(end.onlyBlankAfter);

  // Record 2 lacks a field. SL3, SL4 and the padding follow it, so 3 - 1 = 2 are counted, and the
  // load does not resume at them.
  end = LoadWith("SL1,NP1\nSL2\nSL3,NP3\nSL4,NP4\n", std::string(4, '\0'));
  EXPECT_EQ(end.place.record, 2u);
  EXPECT_EQ(end.recordsAfter, 2u);
  EXPECT_FALSE(end.onlyBlankAfter);
  EXPECT_TRUE(end.endsWithLineEnd);
}

// Padding whose last newline ends the chunk before the one that ends the
// file.
TEST_F(LoadEndTest, TheEndIsFoundAcrossChunks) {
  std::string records;
  // Stops with 4 to 9 bytes of the chunk left: room for "S,", at least one N and a newline, but
  // not for another short record as well.
  while (records.size() + 6 <= EncryptedCsvReader::kChunkSize - 4) {
    records += "SL,NP\n";
  }
  records +=
      "S," +
      std::string(EncryptedCsvReader::kChunkSize - 3 - records.size(), 'N') +
      "\n";
  ASSERT_EQ(records.size(), std::size_t{EncryptedCsvReader::kChunkSize});
  const LoadEnd end = LoadWith(records, std::string(8, '\0'));
  EXPECT_TRUE(end.isPadding);
  EXPECT_EQ(end.padding, Padding::kFiller);
  // The padding can be judged only if the newline is among the reader's last bytes, so those must
  // reach back at least nine bytes, over the chunk boundary.
  EXPECT_EQ(end.paddingBytes, 8u);
  EXPECT_EQ(end.bytes, EncryptedCsvReader::kChunkSize + 8u);
  EXPECT_TRUE(end.endsWithLineEnd);
}

class ReportedLoadTest : public ::testing::Test {
 protected:
  TempFolder folder;
};

// The whole story of a load with a fault of every kind the loaders skip or
// change, told file by file in load order, with the record and line of each
// and the column that decided it.
TEST_F(ReportedLoadTest, EveryFileTellsWhatItStoredSkippedAndChanged) {
  PlainReferenceSet set;
  // Six bytes, padded with 2 to make 8: hence "padding 1/2" and "bytes 8" below. The rule
  // definitions come to 99 + 5 = 104 in the same way.
  set.validationLists = "SEX,1\n";
  set.lists = "L,a,7\nL,b,x\n";
  // In turn: no id, an unknown type, a "y" where a number belongs, and a threshold of 70000, which
  // 16 bits cut to 70000 - 65536 = 4464. The last row has no fault but carries a newline inside
  // quotes.
  set.ruleDefs =
      ",True,,,,,\n"
      "R1,NoSuchType,,,,,\n"
      "R2,True,,2,y,,\n"
      "R3,True,,,,70000,\n"
      "R4,DataItemInList,\"Diag\nnosis\",,,,L\n";
  set.triggerRules =
      "Header\n"
      "APC,Default,K,R2,,,R9,\n"
      "APC,Default,K,R9,SL,,R8,\n"
      "APC,Default,K,R2,SL,,R3,aux\n";
  set.serviceLineToNpoc = ",lost\nSL,NP\n";
  // This file is expected not to open, which makes Load() return false after the others have been
  // read.
  set.serviceLineToOutputCode = "-";
  set.WriteTo(folder);
  RecordingReporter reporter;
  ReferenceData data;
  EXPECT_FALSE(data.Load(folder.path(), ReferenceDataKey(), &reporter));
  // Comparing the full list also catches calls too many or out of order: a change comes before its
  // record's "taken" line, and a skipped record has no such line.
  EXPECT_EQ(
      reporter.lines,
      (Lines{
          "opened ValidationLists.csv.enc",
          "taken ValidationLists.csv.enc 1.1 SEX|1",
          "ended ValidationLists.csv.enc after 0 blank padding 1/2 line-end "
          "bytes 8",
          "opened Lists.csv.enc",
          "taken Lists.csv.enc 1.1 L|a|7",
          "changed Lists.csv.enc 2.2 L|b|x how 0 column 3",
          "taken Lists.csv.enc 2.2 L|b|x",
          "ended Lists.csv.enc after 0 blank padding 1/4 line-end bytes 16",
          "opened RuleDefs.csv.enc",
          "skipped RuleDefs.csv.enc 1.1 |True||||| why 0 column 1",
          "skipped RuleDefs.csv.enc 2.2 R1|NoSuchType||||| why 1 column 2",
          "changed RuleDefs.csv.enc 3.3 R2|True||2|y|| how 1 column 5",
          "taken RuleDefs.csv.enc 3.3 R2|True||2|y||",
          "changed RuleDefs.csv.enc 4.4 R3|True||||70000| how 2 column 6",
          "taken RuleDefs.csv.enc 4.4 R3|True||||70000|",
          "taken RuleDefs.csv.enc 5.5 R4|DataItemInList|Diag\nnosis||||L",
          "ended RuleDefs.csv.enc after 0 blank padding 1/5 line-end bytes 104",
          "opened TriggerAndRulesToHrg.csv.enc",
          "skipped TriggerAndRulesToHrg.csv.enc 1.2 APC|Default|K|R2|||R9| "
          "why 3 column 5",
          "skipped TriggerAndRulesToHrg.csv.enc 2.3 APC|Default|K|R9|SL||R8| "
          "why 4 column 4",
          "skipped TriggerAndRulesToHrg.csv.enc 2.3 APC|Default|K|R9|SL||R8| "
          "why 4 column 7",
          "taken TriggerAndRulesToHrg.csv.enc 3.4 APC|Default|K|R2|SL||R3|aux",
          "ended TriggerAndRulesToHrg.csv.enc after 0 blank padding 1/5 "
          "line-end bytes 88",
          "opened ServiceLineToNPoC.csv.enc",
          "skipped ServiceLineToNPoC.csv.enc 1.1 |lost why 5 column 1",
          "taken ServiceLineToNPoC.csv.enc 2.2 SL|NP",
          "ended ServiceLineToNPoC.csv.enc after 0 blank padding 1/4 line-end "
          "bytes 16",
          "unopened ServiceLineToOutputCode.csv.enc 1",
      }));
  // R2, R3 and R4 stay stored although the load failed at a later file.
  EXPECT_EQ(data.rules().size(), 3u);
}

// The first row naming a missing list ends the load with the library's
// error; a reporter hears of every such row first, and the tables are those
// of a load without one.
TEST_F(ReportedLoadTest, EveryMissingListIsToldAndTheLoadStillEnds) {
  PlainReferenceSet set;
  set.lists = "L,a,1\n";
  set.ruleDefs =
      "R1,True,,,,,L\n"
      "R2,True,,,,,Gone\n"
      "R3,True,,,,,L\n"
      "R4,True,,,,,Lost\n";
  set.WriteTo(folder);
  RecordingReporter reporter;
  ReferenceData heard;
  EXPECT_THROW(heard.Load(folder.path(), ReferenceDataKey(), &reporter),
               RuleMissingFromListTable);
  ReferenceData alone;
  EXPECT_THROW(alone.Load(folder.path()), RuleMissingFromListTable);
  Lines rules;
  for (const auto& line : reporter.lines) {
    if (line.find("RuleDefs") != std::string::npos) rules.push_back(line);
  }
  // R3 appears in no line: its list exists, but it follows the first missing one, so it is neither
  // stored nor skipped. It still counts as a record, which puts R4 at 4.4.
  EXPECT_EQ(rules, (Lines{
                       "opened RuleDefs.csv.enc",
                       "taken RuleDefs.csv.enc 1.1 R1|True|||||L",
                       "skipped RuleDefs.csv.enc 2.2 R2|True|||||Gone why 2 "
                       "column 7",
                       "skipped RuleDefs.csv.enc 4.4 R4|True|||||Lost why 2 "
                       "column 7",
                       "ended RuleDefs.csv.enc after 0 blank padding 1/2 "
                       "line-end bytes 64",
                   }));
  // No file after the rule definitions is read.
  EXPECT_EQ(reporter.lines.back(), rules.back());
  ASSERT_EQ(heard.rules().size(), alone.rules().size());
  // What was stored before the error stays in the table; R3 came after it.
  EXPECT_EQ(heard.rules().count("R1"), 1u);
  EXPECT_EQ(heard.rules().count("R3"), 0u);
}

}  // namespace
}  // namespace orvane
