#include "tools/io/spell_csv.h"

#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/failing_allocation.h"

// Allocations fail on demand, so that libcsv's callbacks run out of memory
// while libcsv is on the stack.
using orvane::testing::failAt;

namespace orvane::cli {
namespace {

// Long cells, so that their copies are allocations of their own; a quoted
// cell across lines; a lone carriage return ending a row; blank lines; and
// a last row without a line end, which only csv_fini hands over.
const std::string kExtract =
    "SpellId,Id,Diagnosis_1\n"
    "K0000001,E1,\"" +
    std::string(300, 'a') +
    "\"\n"
    "\n"
    "K0000001,E2,\"two\nlines " +
    std::string(200, 'b') +
    "\"\r"
    "K0000002,E1," +
    std::string(100, 'c') +
    "\n"
    "K0000003,E1,\"" +
    std::string(150, 'd') + "\"";

using Rows = std::vector<std::vector<std::string>>;

enum class Way { Cells, Text };

// What a reading gathered: with Way::Text the header's cells and the rest
// as text. Room is made beforehand, so that only the reader allocates.
struct Gathered {
  Rows rows;
  std::string text;
  Gathered() {
    rows.reserve(16);
    text.reserve(4096);
  }
};

// Reads on into `into`: Next for cells, and with Way::Text the header with
// Next and the rest with NextText.
void Read(Way way, CsvRowReader& reader, Gathered& into) {
  std::vector<std::string> row;
  uint64_t line = 0;
  if (way == Way::Cells || into.rows.empty()) {
    while (reader.Next(row, line)) {
      into.rows.push_back(std::move(row));
      if (way == Way::Text && reader.KeepText(0)) break;
    }
  }
  if (way == Way::Cells) return;
  CsvRowText text;
  while (reader.NextText(text)) into.text += text.text;
}

// Runs out of memory at each allocation in turn, until the reading needs no
// more. Each time the reader ends with std::bad_alloc, as running out of
// memory anywhere else does, and stays ended: the row it was in lost cells.
// A line that could not be read leaves the stream bad.
void FailEachAllocation(Way way) {
  std::istringstream whole(kExtract);
  CsvRowReader complete(whole);
  Gathered expected;
  Read(way, complete, expected);
  ASSERT_TRUE(complete.ok()) << complete.error();
  if (way == Way::Text) SplitCsvRows(expected.text, expected.rows);
  ASSERT_EQ(expected.rows.size(), 5u);
  EXPECT_EQ(expected.rows[4][2], std::string(150, 'd'));

  long failures = 0;
  for (long at = 0;; ++at) {
    std::istringstream input(kExtract);
    CsvRowReader reader(input);
    Gathered got;
    failAt = at;
    bool threw = false;
    try {
      Read(way, reader, got);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool reached = failAt < 0;
    failAt = -1;
    if (!reached) {
      // This allocation was never made: every one before it failed once.
      EXPECT_FALSE(threw);
      EXPECT_TRUE(reader.ok()) << reader.error();
      if (way == Way::Text) SplitCsvRows(got.text, got.rows);
      EXPECT_EQ(got.rows, expected.rows);
      EXPECT_EQ(got.text, expected.text);
      break;
    }
    if (!threw) {
      EXPECT_TRUE(input.bad()) << "allocation " << at;
      continue;
    }
    EXPECT_THROW(Read(way, reader, got), std::bad_alloc) << "allocation " << at;
    ++failures;
  }
  // Enough that some failed inside the callbacks.
  EXPECT_GT(failures, 8);
}

TEST(CsvRowReaderTest, RunningOutOfMemoryInACallbackEndsTheReading) {
  for (Way way : {Way::Cells, Way::Text}) {
    SCOPED_TRACE(way == Way::Cells ? "cells" : "text");
    FailEachAllocation(way);
  }
}

TEST(CsvRowReaderTest, SplittingRowsThatRunOutOfMemoryThrows) {
  const std::string text =
      "a,\"b\nc\",d\r" + std::string(100, 'e') + ",f\n" + std::string(80, 'g');
  Rows expected;
  SplitCsvRows(text, expected);
  ASSERT_EQ(expected.size(), 3u);
  for (long at = 0;; ++at) {
    Rows rows;
    failAt = at;
    bool threw = false;
    try {
      SplitCsvRows(text, rows);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool reached = failAt < 0;
    failAt = -1;
    EXPECT_EQ(threw, reached) << "allocation " << at;
    if (!reached) {
      EXPECT_EQ(rows, expected);
      break;
    }
  }
}

}  // namespace
}  // namespace orvane::cli
