/*
 * Checks the reference file loaders one by one, then the store that runs them together, then the
 * code index built from the loaded lists. A test writes plain records as an enciphered file in a
 * temporary folder, loads them and compares the tables as text lines made by the Describe()
 * overloads. Pointers between tables are shown as the name of the entry they lead to. The store's
 * tests gather all six tables in a Dump and compare it with GoodDump(), which has to be kept in
 * step with the records of GoodSet().
 */
#include "referencedata/reference_data.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_file_loaders.h"
#include "referencedata/reference_files.h"
#include "referencedata/side_task.h"
#include "tests/support/enciphered_files.h"

namespace orvane {
namespace {

using testing::PlainReferenceSet;
using testing::TempFolder;

// Names a list or rule by the table entry it points at, so two loads can be
// compared whole and a pointer into the wrong table shows.
template <typename Table, typename Value>
std::string NameOf(const Table& table, const Value* value) {
  // A row that names no list has a null pointer, so "-" is an expected result and not an error.
  if (value == nullptr) return "-";
  // Addresses are compared, not contents: an equal entry in another table does not match, and a
  // stale pointer is not followed.
  for (const auto& [name, entry] : table) {
    if (&entry == value) return name;
  }
  // No expected text holds "?", so a pointer that leads outside the table fails the comparison.
  return "?";
}

// Takes a copy and orders it, so that the order in which a table happens to be walked has no part
// in a comparison.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Gives one line a value, such as "SEX=1" and "SEX=2" for a list of two. A list without values
// gives no line, so a test that cares about empty entries has to check the table itself.
std::vector<std::string> Describe(const ValidationLists& table) {
  std::vector<std::string> lines;
  for (const auto& [name, values] : table) {
    for (const auto& value : values) lines.push_back(name + "=" + value);
  }
  return Sorted(lines);
}

// The record "L,a,3" shows as "L/a=3", and one with an empty number as "L/a=-1".
std::vector<std::string> Describe(const NamedLists& table) {
  std::vector<std::string> lines;
  for (const auto& [name, list] : table) {
    for (const auto& [value, number] : list) {
      lines.push_back(name + "/" + value + "=" + std::to_string(number));
    }
  }
  return Sorted(lines);
}

// One line a definition: "id#row type dataItem first..last threshold list".
std::vector<std::string> Describe(const Rules& table, const NamedLists& lists) {
  // The row's position is part of its line, so the order of rows within a rule survives the
  // sorting. The record "R1,DataItemInList,Procedure,1,2,0,ProcHier" shows as "R1#0 0 Procedure
  // 1..2 0 ProcHier". A rule without rows gives no line.
  std::vector<std::string> lines;
  for (const auto& [id, rule] : table) {
    for (std::size_t i = 0; i < rule.size(); ++i) {
      const RuleDefinition& d = rule[i];
      lines.push_back(id + "#" + std::to_string(i) + " " +
                      std::to_string(static_cast<int>(d.type)) + " " +
                      d.dataItem + " " + std::to_string(d.firstPosition) +
                      ".." + std::to_string(d.lastPosition) + " " +
                      std::to_string(d.threshold) + " " +
                      NameOf(lists, d.list));
    }
  }
  return Sorted(lines);
}

// Trigger keys keep their map order and groups their sequence order. Without
// `rules`, pointers show as "*": they may lead into a table since reloaded.
std::vector<std::string> Describe(const ServiceLineRules& table,
                                  const Rules* rules) {
  // A stale address could by chance equal that of a newly stored rule, so looking it up would give
  // a name that means nothing.
  const auto name = [rules](const Rule* rule) {
    return rules == nullptr ? std::string("*") : NameOf(*rules, rule);
  };
  std::vector<std::string> lines;
  for (const auto& [category, types] : table) {
    for (const auto& [type, keys] : types) {
      // A finished line reads "APC/Default: K1{[GATE: SL1|x|R1]}": the trigger key, then its
      // groups in brackets, the gate first and after it the service line, auxiliary and rule of
      // the entries.
      std::string line = category + "/" + type + ":";
      for (const auto& [key, groups] : keys) {
        line += " " + key + "{";
        for (const ServiceLineGroup& group : groups) {
          line += "[" + name(group.gate) + ":";
          for (const ServiceLineEntry& entry : group.entries) {
            line += " " + entry.serviceLine + "|" + entry.auxiliary + "|" +
                    name(entry.rule);
          }
          line += "]";
        }
        line += "}";
      }
      lines.push_back(line);
    }
  }
  return Sorted(lines);
}

// The usual form, for triggers whose pointers lead into the rules at hand; it resolves them to
// rule ids.
std::vector<std::string> Describe(const ServiceLineRules& table,
                                  const Rules& rules) {
  return Describe(table, &rules);
}

std::vector<std::string> Describe(const ServiceLineMap& table) {
  std::vector<std::string> lines;
  for (const auto& [serviceLine, value] : table) {
    lines.push_back(serviceLine + "=" + value);
  }
  return Sorted(lines);
}

// The six tables of a store as text. A default Dump has no lines at all and so stands for a store
// that holds nothing. DumpOf() and GoodDump() fill it by position, so the order of the members
// matters to both.
struct Dump {
  std::vector<std::string> validationLists;
  std::vector<std::string> lists;
  std::vector<std::string> rules;
  std::vector<std::string> serviceLineRules;
  std::vector<std::string> serviceLineToNpoc;
  std::vector<std::string> serviceLineToOutputCode;

  // A table added to Dump has to be compared here too, or differences in it would pass unseen.
  bool operator==(const Dump& other) const {
    return validationLists == other.validationLists && lists == other.lists &&
           rules == other.rules && serviceLineRules == other.serviceLineRules &&
           serviceLineToNpoc == other.serviceLineToNpoc &&
           serviceLineToOutputCode == other.serviceLineToOutputCode;
  }
};

// Pointers into tables that were reloaded are compared, never followed.
Dump DumpOf(const ReferenceData& data) {
  return Dump{Describe(data.validationLists()),
              Describe(data.lists()),
              Describe(data.rules(), data.lists()),
              Describe(data.serviceLineRules(), data.rules()),
              Describe(data.serviceLineToNpoc()),
              Describe(data.serviceLineToOutputCode())};
}

// GoogleTest finds this function through the namespace of Dump and calls it when a comparison
// fails; without it the failure would show the bytes of the object instead of its lines.
void PrintTo(const Dump& dump, std::ostream* out) {
  const std::pair<const char*, const std::vector<std::string>*> parts[] = {
      {"validationLists", &dump.validationLists},
      {"lists", &dump.lists},
      {"rules", &dump.rules},
      {"serviceLineRules", &dump.serviceLineRules},
      {"serviceLineToNpoc", &dump.serviceLineToNpoc},
      {"serviceLineToOutputCode", &dump.serviceLineToOutputCode},
  };
  for (const auto& [name, lines] : parts) {
    *out << "\n" << name << ":";
    for (const auto& line : *lines) *out << "\n  " << line;
  }
}

using Lines = std::vector<std::string>;

// Gives a test its own folder and a way to turn plain text into a file that a loader can open.
class ReferenceFileLoaderTest : public ::testing::Test {
 protected:
  // The file name is the same on each call, so a test has to load one text before it writes the
  // next.
  std::string Write(const std::string& plain) {
    return folder.WriteEnciphered("file.csv.enc", plain);
  }
  // Nothing in these tests writes a file of this name, so a load from it fails at opening.
  std::string Missing() const { return folder.path() + "absent.csv.enc"; }

  TempFolder folder;
};

// The empty fixtures add nothing but a suite name for each loader, by which its tests can be run
// alone.
class ValidationListsLoaderTest : public ReferenceFileLoaderTest {};
class NamedListsLoaderTest : public ReferenceFileLoaderTest {};
class RuleDefinitionsLoaderTest : public ReferenceFileLoaderTest {};
class ServiceLineRulesLoaderTest : public ReferenceFileLoaderTest {};
class ServiceLineMapLoaderTest : public ReferenceFileLoaderTest {};

// This loader skips no header: the first line becomes a list named "ListName". Empty names and
// empty values are stored like others, quotes let a field hold a comma, and "A" and "a" stay two
// lists.
TEST_F(ValidationListsLoaderTest, ValuesGatherUnderTheirListName) {
  ValidationLists table;
  ASSERT_TRUE(LoadValidationLists(Write("ListName,Value\n"
                                        "A,1\n"
                                        "A,2\n"
                                        "B,1\n"
                                        "A,1\n"
                                        ",x\n"
                                        "C,\n"
                                        "\"D,E\",\"2,3\"\n"
                                        "a,1\n"),
                                  ReferenceDataKey(), table));
  EXPECT_EQ(Describe(table), (Lines{"=x", "A=1", "A=2", "B=1", "C=", "D,E=2,3",
                                    "ListName=Value", "a=1"}));
  // Three records name A, but the repeated 1 is held once.
  EXPECT_EQ(table.at("A").size(), 2u);
}

// A record ends at the newline alone, so the carriage return stays behind as the last byte of the
// value.
TEST_F(ValidationListsLoaderTest, CrLfLineEndsKeepTheCarriageReturn) {
  ValidationLists table;
  ASSERT_TRUE(
      LoadValidationLists(Write("A,1\r\nA,2\r\n"), ReferenceDataKey(), table));
  EXPECT_EQ(Describe(table), (Lines{"A=1\r", "A=2\r"}));
  // A lookup by the bare value therefore misses.
  EXPECT_EQ(table.at("A").count("1"), 0u);
}

// The whole field has to be a decimal number: a sign and leading zeros are taken, but blanks,
// hexadecimal, exponents and fractions are not. A number out of range gives -1 and does not wrap:
// 4294967296 cut to 32 bits would be 0.
TEST_F(NamedListsLoaderTest, NumbersAreWholeSigned32BitDecimals) {
  struct Case {
    const char* text;
    int32_t number;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"0", 0},
      {"007", 7},
      {"", -1},
      {"abc", -1},
      {" 7", -1},
      {"7 ", -1},
      {"7\r", -1},
      {"7x", -1},
      {"+", -1},
      {"-", -1},
      {"+-7", -1},
      {"1e3", -1},
      {"0x10", -1},
      {"1.0", -1},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", -1},
      {"-2147483649", -1},
      {"4294967296", -1},
      {"4294967295", -1},
      {"99999999999999999999", -1},
  };
  // Each text is written twice in its record, quoted as the value and bare as the number, so the
  // list can be asked for the case by its own text.
  std::string plain;
  for (const Case& c : cases)
    plain += "L,\"" + std::string(c.text) + "\"," + c.text + "\n";
  NamedLists table;
  ASSERT_TRUE(LoadNamedLists(Write(plain), ReferenceDataKey(), table));
  const NamedList& list = table.at("L");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Checked first, so that a value that was not stored fails with its case named and at() does
    // not throw.
    ASSERT_EQ(list.count(c.text), 1u);
    EXPECT_EQ(list.at(c.text), c.number);
  }
}

// The number belongs to the pair of list and value: L/a goes from 3 to 5, while the record of M in
// between keeps its 4.
TEST_F(NamedListsLoaderTest, LaterRecordOfAValueKeepsItsNumber) {
  NamedLists table;
  ASSERT_TRUE(LoadNamedLists(Write("L,a,3\nM,a,4\nL,a,5\nL,b,\n"),
                             ReferenceDataKey(), table));
  EXPECT_EQ(Describe(table), (Lines{"L/a=5", "L/b=-1", "M/a=4"}));
}

TEST_F(ReferenceFileLoaderTest, ReloadingGivesWhatAFreshLoadGives) {
  // A reload reuses the nodes of the lists it replaces; fewer, more and the
  // same codes must all come out as from an empty table.
  const char* const before[] = {"L,a,1\nL,b,2\nM,c,3\nN,d,4\nN,e,5\nN,f,6\n",
                                "", "L,a,9\n"};
  const char* const after[] = {"L,a,7\nM,a,8\nL,a,5\nL,z,\nP,q,1\n",
                               "L,a,1\nL,b,2\nM,c,3\nN,d,4\nN,e,5\nN,f,6\n",
                               ""};
  // The nine pairs cover a table that shrinks, grows, stays alike, starts empty and ends empty.
  for (const char* first : before) {
    for (const char* second : after) {
      SCOPED_TRACE(std::string(first) + " then " + second);
      // One table goes through both texts and the other sees only the second, so whatever the
      // first load left behind shows as a difference.
      NamedLists reloaded;
      NamedLists fresh;
      ASSERT_TRUE(LoadNamedLists(Write(first), ReferenceDataKey(), reloaded));
      // The path is kept so that both tables read the very same file.
      const std::string path = Write(second);
      ASSERT_TRUE(LoadNamedLists(path, ReferenceDataKey(), reloaded));
      ASSERT_TRUE(LoadNamedLists(path, ReferenceDataKey(), fresh));
      EXPECT_EQ(Describe(reloaded), Describe(fresh));

      std::string firstCodes = first;
      std::string secondCodes = second;
      for (std::string* text : {&firstCodes, &secondCodes}) {
        // The same files as two-column validation lists.
        std::string two;
        std::size_t start = 0;
        while (start < text->size()) {
          // The texts all end with a newline. Without one, find() would give npos, end + 1 would
          // wrap to 0 and the loop would start over without end.
          const std::size_t end = text->find('\n', start);
          const std::string line = text->substr(start, end - start);
          // Cutting at the last comma drops the number: "L,a,7" becomes "L,a" and "L,z," becomes
          // "L,z". The text with "L,a" twice then repeats a value within one set.
          two += line.substr(0, line.rfind(',')) + "\n";
          start = end + 1;
        }
        *text = two;
      }
      ValidationLists reloadedSets;
      ValidationLists freshSets;
      ASSERT_TRUE(LoadValidationLists(Write(firstCodes), ReferenceDataKey(),
                                      reloadedSets));
      const std::string setPath = Write(secondCodes);
      ASSERT_TRUE(
          LoadValidationLists(setPath, ReferenceDataKey(), reloadedSets));
      ASSERT_TRUE(LoadValidationLists(setPath, ReferenceDataKey(), freshSets));
      EXPECT_EQ(Describe(reloadedSets), Describe(freshSets));
    }
  }
  // Rules are reused the same way, rows and all.
  const char* const rules[] = {"R1,True,,,,,\nR2,True,,,,,\nR2,True,,,,,\n",
                               "R2,DGVPInList,,2,3,4,\nR3,True,,,,,\n", ""};
  // R2 has two rows in the first text and one in the second, so a row that outlived its reuse
  // would show as "R2#1".
  for (const char* first : rules) {
    for (const char* second : rules) {
      SCOPED_TRACE(std::string(first) + " then " + second);
      // No row here names a list, so an empty table is enough and nothing is thrown.
      const NamedLists lists;
      Rules reloaded;
      Rules fresh;
      ASSERT_TRUE(LoadRuleDefinitions(Write(first), ReferenceDataKey(), lists,
                                      reloaded));
      const std::string path = Write(second);
      ASSERT_TRUE(
          LoadRuleDefinitions(path, ReferenceDataKey(), lists, reloaded));
      ASSERT_TRUE(LoadRuleDefinitions(path, ReferenceDataKey(), lists, fresh));
      EXPECT_EQ(Describe(reloaded, lists), Describe(fresh, lists));
      // The counts are compared as well, because a rule left over without rows would not show in
      // the lines.
      EXPECT_EQ(reloaded.size(), fresh.size());
    }
  }
}

// The last column reads "3\r", which is not a whole number. The load still succeeds, so a file
// with such line ends loses its numbers without failing.
TEST_F(NamedListsLoaderTest, CrLfLineEndsMakeEveryNumberMinusOne) {
  NamedLists table;
  ASSERT_TRUE(
      LoadNamedLists(Write("L,a,3\r\nL,b,4\r\n"), ReferenceDataKey(), table));
  EXPECT_EQ(Describe(table), (Lines{"L/a=-1", "L/b=-1"}));
}

// Only the case of ASCII letters is forgiven. A blank, a carriage return, a missing or an extra
// letter makes the name unknown, and so does a byte above 0x7f before or after a good name.
TEST_F(RuleDefinitionsLoaderTest, RuleTypeNamesIgnoreCaseButNotSpelling) {
  struct Case {
    const char* name;
    int type;  // -1: not found
  } cases[] = {
      {"DataItemInList", 0},
      {"NestedDataItemInList", 1},
      {"DGVPInList", 2},
      {"NestedDGVPInList", 3},
      {"True", 4},
      {"SumListValues", 5},
      {"SumDistinctValues", 6},
      {"RelDataItemInList", 7},
      {"AllDataItemInList", 8},
      {"NextDataItemInList", 9},
      {"dataiteminlist", 0},
      {"TRUE", 4},
      {"nEXTdATAiTEMiNlIST", 9},
      {"dgvpinlist", 2},
      {"DataItemList", -1},
      {"DataItemInList ", -1},
      {" True", -1},
      {"True\r", -1},
      {"Tru", -1},
      {"", -1},
      {"False", -1},
      {"DataItemInListX", -1},
      {"\xffTrue", -1},
      {"TRUE\xe9", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing as integers also pins the values of the enumerators, which the lines of Describe()
    // print.
    const std::optional<RuleType> type = FindRuleType(c.name);
    EXPECT_EQ(type ? static_cast<int>(*type) : -1, c.type);
  }
}

// The three columns stand or fall together: in "2,x,5" the bad middle one sends all of them back
// to 1, 1 and 0. An empty column is not bad and takes only its own default, so ",5," gives 1, 5
// and 0. The threshold is cut and not refused: 70000 - 65536 leaves 4464.
TEST_F(RuleDefinitionsLoaderTest, NumbersConvertAllOrNothing) {
  struct Case {
    const char* columns;  // columns 4 to 6
    int32_t first;
    int32_t last;
    int16_t threshold;
  } cases[] = {
      {",,", 1, 1, 0},
      {"2,3,4", 2, 3, 4},
      {",5,", 1, 5, 0},
      {"-3,0,-1", -3, 0, -1},
      {"2,x,5", 1, 1, 0},
      {"x,3,4", 1, 1, 0},
      {"2,3,x", 1, 1, 0},
      {"2,3, 4", 1, 1, 0},
      {"2147483648,3,4", 1, 1, 0},
      {"2147483647,-2147483648,7", 2147483647, INT32_MIN, 7},
      // The threshold keeps the low 16 bits, read as signed.
      {",,32767", 1, 1, 32767},
      {",,32768", 1, 1, -32768},
      {",,65535", 1, 1, -1},
      {",,65536", 1, 1, 0},
      {",,70000", 1, 1, 4464},
      {",,-32769", 1, 1, 32767},
      {",,2147483647", 1, 1, -1},
      {",,-2147483648", 1, 1, 0},
  };
  std::string plain;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // One rule a case, numbered like the array, so a row can be found again by its index.
    plain += "R" + std::to_string(i) + ",True,Item," + cases[i].columns + ",\n";
  }
  Rules table;
  // A temporary table of lists will do, since no row names a list and so none keeps a pointer into
  // it.
  ASSERT_TRUE(LoadRuleDefinitions(Write(plain), ReferenceDataKey(),
                                  NamedLists(), table));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].columns);
    const Rule& rule = table.at("R" + std::to_string(i));
    ASSERT_EQ(rule.size(), 1u);
    EXPECT_EQ(rule[0].firstPosition, cases[i].first);
    EXPECT_EQ(rule[0].lastPosition, cases[i].last);
    EXPECT_EQ(rule[0].threshold, cases[i].threshold);
  }
}

// The three rows of R1 gather in file order although others stand between them. A row without an
// id and one of an unknown type are dropped, so R3 does not appear. Item names are kept as
// written, with the blank after "Diagnosis" and the small letter of "procedure".
TEST_F(RuleDefinitionsLoaderTest, RowsGatherUnderTheirRuleIdInFileOrder) {
  NamedLists lists;
  // The lists that the rows name must be there beforehand, or the load would throw.
  lists["ProcHier"]["A"] = 1;
  lists["Site"]["B"] = 2;
  Rules table;
  ASSERT_TRUE(
      LoadRuleDefinitions(Write("R1,DataItemInList,Procedure,1,2,0,ProcHier\n"
                                "R2,true,,,,,\n"
                                ",True,Ignored,,,,\n"
                                "R1,SumListValues,Diagnosis ,,,10,Site\n"
                                "R3,NoSuchType,Ignored,,,,\n"
                                "R1,NextDataItemInList,procedure,3,3,,\n"),
                          ReferenceDataKey(), lists, table));
  EXPECT_EQ(Describe(table, lists),
            (Lines{"R1#0 0 Procedure 1..2 0 ProcHier",
                   "R1#1 5 Diagnosis  1..1 10 Site",
                   "R1#2 9 procedure 3..3 0 -", "R2#0 4  1..1 0 -"}));
}

// List names are compared with their case, so "known" in R3 is the row that stops the load. R4 is
// good but comes too late to be read.
TEST_F(RuleDefinitionsLoaderTest, MissingListEndsTheLoadKeepingEarlierRows) {
  NamedLists lists;
  lists["Known"]["A"] = 1;
  Rules table;
  const std::string path = Write(
      "R1,True,,,,,Known\n"
      // An ignored row never looks its list up.
      "R2,NoSuchType,,,,,Unknown\n"
      ",True,,,,,Unknown\n"
      "R3,True,,,,,known\n"
      "R4,True,,,,,\n");
  // Caught by hand, since the text of the error is checked as well as its type.
  try {
    LoadRuleDefinitions(path, ReferenceDataKey(), lists, table);
    FAIL() << "the load did not stop";
  } catch (const RuleMissingFromListTable& error) {
    EXPECT_STREQ(error.what(), "Rule missing from list table");
  }
  // R1 stays, with a pointer to its list; the row that failed left no trace.
  EXPECT_EQ(Describe(table, lists), (Lines{"R1#0 4  1..1 0 Known"}));
}

TEST_F(RuleDefinitionsLoaderTest, CrLfLineEndsMakeTheListColumnMissing) {
  // Even a row naming no list carries "\r" in its last column.
  NamedLists lists;
  lists["Known"]["A"] = 1;
  for (const char* plain : {"R1,True,,,,,Known\r\n", "R1,True,,,,,\r\n"}) {
    SCOPED_TRACE(plain);
    Rules table;
    EXPECT_THROW(
        LoadRuleDefinitions(Write(plain), ReferenceDataKey(), lists, table),
        RuleMissingFromListTable);
    // Asks the table itself, because an id stored without rows would describe as nothing.
    EXPECT_TRUE(table.empty());
  }
}

// The first line here is a good record in all its fields and is dropped all the same: it is
// skipped for its place, not for its contents.
TEST_F(ServiceLineRulesLoaderTest, HeaderLineIsNeverLoaded) {
  // One default row is enough for each rule, as these tests use only its id and its address.
  Rules rules{{"R", Rule(1)}, {"G", Rule(1)}};
  ServiceLineRules table;
  ASSERT_TRUE(LoadServiceLineRules(Write("APC,Default,K0,R,SL0,,G,h\n"
                                         "APC,Default,K1,R,SL1,,G,x\n"),
                                   ReferenceDataKey(), rules, table));
  EXPECT_EQ(Describe(table, rules), (Lines{"APC/Default: K1{[G: SL1|x|R]}"}));

  // A header without a newline is the whole file.
  EXPECT_TRUE(LoadServiceLineRules(Write("APC,Default,K1,R,SL1,,G,x"),
                                   ReferenceDataKey(), rules, table));
  // The table still held K1 from the load above, so this also shows that a load clears what it was
  // given.
  EXPECT_TRUE(table.empty());
}

// The type changes only for the exact pairs "Core" or "URad" with "Combination"; another case or a
// trailing blank leaves it as written. The category keeps its own name.
TEST_F(ServiceLineRulesLoaderTest, CombinationIsFiledUnderOpcsForCoreAndURad) {
  struct Case {
    const char* category;
    const char* triggerType;
    const char* filedUnder;
  } cases[] = {
      {"Core", "Combination", "OPCS"},
      {"URad", "Combination", "OPCS"},
      {"core", "Combination", "Combination"},
      {"APC", "Combination", "Combination"},
      {"Core", "combination", "combination"},
      {"Core ", "Combination", "Combination"},
      {"URad", "Combination ", "Combination "},
      {"Core", "Default", "Default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.category) + "/" + c.triggerType);
    Rules rules{{"R", Rule(1)}};
    ServiceLineRules table;
    ASSERT_TRUE(
        LoadServiceLineRules(Write(std::string("header\n") + c.category + "," +
                                   c.triggerType + ",K,R,SL,,R,\n"),
                             ReferenceDataKey(), rules, table));
    EXPECT_EQ(Describe(table, rules),
              (Lines{std::string(c.category) + "/" + c.filedUnder +
                     ": K{[R: SL||R]}"}));
  }
}

// A row is compared only with the last group of its own category, type and key. For K the gates
// come as G1, G1, G2, G1 and make three groups, because SL4 does not go back to the first one. The
// rows of L and NAC in between do not matter: SL5 and SL7 share one group although rows of other
// keys separate them.
TEST_F(ServiceLineRulesLoaderTest, RowsSharingTheLastGateJoinItsGroup) {
  Rules rules{
      {"R1", Rule(1)}, {"R2", Rule(1)}, {"G1", Rule(1)}, {"G2", Rule(2)}};
  ServiceLineRules table;
  ASSERT_TRUE(LoadServiceLineRules(Write("header\n"
                                         "APC,Default,K,R1,SL1,u,G1,a\n"
                                         "APC,Default,K,R2,SL2,u,G1,b\n"
                                         "APC,Default,L,R1,SL5,u,G2,e\n"
                                         "APC,Default,K,R1,SL3,u,G2,c\n"
                                         "NAC,Default,K,R1,SL6,u,G2,f\n"
                                         "APC,Default,K,R2,SL4,u,G1,d\n"
                                         "APC,Default,L,R2,SL7,u,G2,g\n"),
                                   ReferenceDataKey(), rules, table));
  EXPECT_EQ(Describe(table, rules),
            (Lines{"APC/Default: K{[G1: SL1|a|R1 SL2|b|R2][G2: SL3|c|R1][G1: "
                   "SL4|d|R2]} L{[G2: SL5|e|R1 SL7|g|R2]}",
                   "NAC/Default: K{[G2: SL6|f|R1]}"}));
  const auto& groups = table.at("APC").at("Default").at("K");
  // The stored pointers must be the addresses in the caller's table, not those of equal copies.
  EXPECT_EQ(groups[0].gate, &rules.at("G1"));
  EXPECT_EQ(groups[0].entries[1].rule, &rules.at("R2"));
}

// "A10" comes before "A2" because the byte '1' is less than '2', so digits are not read as
// numbers. The key that starts with byte 0xc3 comes last; compared as signed characters it would
// come before all the letters. An empty key is stored like another.
TEST_F(ServiceLineRulesLoaderTest, TriggerKeysAreWalkedInUnsignedByteOrder) {
  Rules rules{{"R", Rule(1)}};
  ServiceLineRules table;
  ASSERT_TRUE(LoadServiceLineRules(Write("header\n"
                                         "APC,Default,B,R,1,,R,\n"
                                         "APC,Default,A10,R,2,,R,\n"
                                         "APC,Default,\xc3\xa9,R,3,,R,\n"
                                         "APC,Default,A2,R,4,,R,\n"
                                         "APC,Default,A,R,5,,R,\n"
                                         "APC,Default,,R,6,,R,\n"
                                         "APC,Default,a,R,7,,R,\n"),
                                   ReferenceDataKey(), rules, table));
  // Gathered in the order of the walk and left unsorted, since that order is what is tested.
  std::vector<std::string> keys;
  for (const auto& [key, groups] : table.at("APC").at("Default")) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (Lines{"", "A", "A10", "A2", "B", "a", "\xc3\xa9"}));
}

// Eight fields are the least this loader takes, and further ones do no harm; the other formats end
// their load at a record that is too long.
TEST_F(ServiceLineRulesLoaderTest, FieldsAfterTheEighthAreIgnored) {
  Rules rules{{"R", Rule(1)}};
  ServiceLineRules table;
  ASSERT_TRUE(LoadServiceLineRules(
      Write("header\nAPC,Default,K,R,SL,,R,aux,ninth,tenth\n"),
      ReferenceDataKey(), rules, table));
  EXPECT_EQ(Describe(table, rules), (Lines{"APC/Default: K{[R: SL|aux|R]}"}));
}

// The first row names a rule and a gate that do not exist, and the load still succeeds: the empty
// service line drops the row before its ids are looked up.
TEST_F(ServiceLineRulesLoaderTest, EmptyServiceLineIsIgnoredBeforeItsRules) {
  Rules rules{{"R", Rule(1)}};
  ServiceLineRules table;
  EXPECT_TRUE(LoadServiceLineRules(Write("header\n"
                                         "APC,Default,K,Nope,,,Nope,\n"
                                         "APC,Default,K,R,SL,,R,\n"),
                                   ReferenceDataKey(), rules, table));
  EXPECT_EQ(Describe(table, rules), (Lines{"APC/Default: K{[R: SL||R]}"}));
}

TEST_F(ServiceLineRulesLoaderTest, UnknownRuleIdIsNotStoredAndFailsTheLoad) {
  Rules rules{{"R", Rule(1)}};
  // The bad rows cover an unknown rule, an unknown gate, an id in the wrong case and an empty
  // gate.
  for (const char* row :
       {"APC,Default,K,Nope,SL,,R,\n", "APC,Default,K,R,SL,,Nope,\n",
        "APC,Default,K,r,SL,,R,\n", "APC,Default,K,R,SL,,,\n"}) {
    SCOPED_TRACE(row);
    ServiceLineRules table;
    EXPECT_FALSE(LoadServiceLineRules(
        Write(std::string("header\n") + "APC,Default,K,R,SL1,,R,\n" + row +
              "APC,Default,K,R,SL2,,R,\n"),
        ReferenceDataKey(), rules, table));
    // The rows around the bad one share a single group, so the bad row neither ended the load nor
    // opened a group of its own.
    EXPECT_EQ(Describe(table, rules),
              (Lines{"APC/Default: K{[R: SL1||R SL2||R]}"}));
  }
}

// SL1 takes the 2 of its later record and "sl1" is a name apart. A record without a name is
// dropped, one without a value is kept, and the first line is loaded like the rest.
TEST_F(ServiceLineMapLoaderTest, LaterRecordWinsAndEmptyNamesAreIgnored) {
  ServiceLineMap table;
  ASSERT_TRUE(LoadServiceLineMap(Write("ServiceLine,Code\n"
                                       "SL1,1\n"
                                       "SL2,\n"
                                       ",lost\n"
                                       "SL1,2\n"
                                       "sl1,3\n"
                                       "SL3,\"a,b\"\n"),
                                 ReferenceDataKey(), kServiceLineToNpocFile,
                                 table));
  EXPECT_EQ(Describe(table),
            (Lines{"SL1=2", "SL2=", "SL3=a,b", "ServiceLine=Code", "sl1=3"}));
}

// Every format: a record of any other field count ends the load, which still
// succeeds, and nothing after it is read. Also, a missing file fails the load
// and empties the table it was given.
TEST_F(ReferenceFileLoaderTest, WrongFieldCountEndsEveryLoadButNotItsResult) {
  // The service line rules format holds a reference to these rules, so they must outlive the array
  // of formats.
  Rules knownRules{{"R", Rule(1)}};
  struct Format {
    const char* name;
    const char* header;
    const char* row;  // the good row; "y" for its last byte makes another
    // Field counts that the format does not accept. Service line rules list nothing above 7,
    // because longer records are allowed there.
    std::vector<unsigned> badCounts;
    // Loads the path into a table filled beforehand and describes the result.
    std::function<bool(const std::string&, Lines&)> load;
  } formats[] = {
      {"validation lists",
       "",
       "L,z",
       {1, 3, 4, 7},
       [](const std::string& path, Lines& out) {
         // The stale entry shows whether the load clears the table; where nothing is loaded it
         // would be the only line left.
         ValidationLists table{{"Stale", {"x"}}};
         const bool ok = LoadValidationLists(path, ReferenceDataKey(), table);
         out = Describe(table);
         return ok;
       }},
      {"named lists",
       "",
       "L,v,5",
       {1, 2, 4, 8},
       [](const std::string& path, Lines& out) {
         NamedLists table;
         table["Stale"]["x"] = 1;
         const bool ok = LoadNamedLists(path, ReferenceDataKey(), table);
         out = Describe(table);
         return ok;
       }},
      {"rule definitions",
       "",
       "R,True,I,1,1,0,z",
       {1, 2, 6, 8, 9},
       [](const std::string& path, Lines& out) {
         // Both lists exist so that the row ending in "y", if it were read, would show as a second
         // row and not end in an exception.
         NamedLists lists;
         lists["z"]["v"] = 2;
         lists["y"]["v"] = 3;
         Rules table{{"Stale", Rule(1)}};
         const bool ok =
             LoadRuleDefinitions(path, ReferenceDataKey(), lists, table);
         out = Describe(table, lists);
         return ok;
       }},
      {"service line rules",
       "header\n",
       "APC,Default,K,R,SL,,R,z",
       {1, 2, 5, 7},
       [&](const std::string& path, Lines& out) {
         ServiceLineRules table;
         // Makes a trigger key without groups, which still gives the line "Stale/x: y{}".
         table["Stale"]["x"]["y"];
         const bool ok =
             LoadServiceLineRules(path, ReferenceDataKey(), knownRules, table);
         out = Describe(table, knownRules);
         return ok;
       }},
      {"service line map",
       "",
       "SL,z",
       {1, 3, 4},
       [](const std::string& path, Lines& out) {
         ServiceLineMap table{{"Stale", "x"}};
         const bool ok = LoadServiceLineMap(
             path, ReferenceDataKey(), kServiceLineToOutputCodeFile, table);
         out = Describe(table);
         return ok;
       }},
  };
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    // What the good row alone gives. The bad files below must give exactly this.
    Lines once;
    ASSERT_TRUE(format.load(
        Write(std::string(format.header) + format.row + "\n"), once));
    ASSERT_EQ(once.size(), 1u);

    for (unsigned count : format.badCounts) {
      SCOPED_TRACE(count);
      // Builds a record of the wanted length: a count of 3 gives "f,f,f".
      std::string bad = "f";
      for (unsigned i = 1; i < count; ++i) bad += ",f";
      // The row after the bad one differs from the first only in its last
      // field, so loading it would show.
      std::string later = format.row;
      // The named list row "L,v,5" becomes "L,v,y", which would put -1 in place of the 5; in the
      // other formats the new byte would change or add a line.
      later.back() = 'y';
      Lines described;
      EXPECT_TRUE(format.load(Write(std::string(format.header) + format.row +
                                    "\n" + bad + "\n" + later + "\n"),
                              described));
      EXPECT_EQ(described, once);
    }

    Lines described;
    // A file that cannot be opened and a file without bytes both leave an empty table; only the
    // result tells them apart.
    EXPECT_FALSE(format.load(Missing(), described));
    EXPECT_TRUE(described.empty());
    EXPECT_TRUE(format.load(folder.WriteRaw("empty.csv.enc", ""), described));
    EXPECT_TRUE(described.empty());
  }
}

// A small reference set that names everything it refers to.
PlainReferenceSet GoodSet() {
  // The rows read two distinct item names, "Procedure" and the empty one of R2 and GATE, a count
  // that a later test relies on.
  PlainReferenceSet set;
  set.validationLists = "SEX,1\nSEX,2\nADMIMETH,11\n";
  set.lists =
      "Approach,A1,1\nSite,S1,2\nProcHier,P1,5\nPS_dom,SL1,3\n"
      "PS_dom_sp,SL1,4\n";
  set.ruleDefs =
      "R1,DataItemInList,Procedure,1,2,0,ProcHier\n"
      "R2,True,,,,,\n"
      "GATE,True,,,,,\n";
  // The loader drops the first line of this file, so without a header the APC row would be lost.
  set.triggerRules =
      "Category,TriggerType,TriggerKey,Rule,ServiceLine,Unused,Gate,Aux\n"
      "APC,Default,K1,R1,SL1,,GATE,x\n"
      "NAC,Default,K1,R2,SL2,,GATE,y\n";
  set.serviceLineToNpoc = "SL1,NPOC1\nSL2,NPOC2\n";
  set.serviceLineToOutputCode = "SL1,OC1\nSL2,OC2\n";
  return set;
}

// What GoodSet() loads as, made once and copied by the tests that expect a change. The lines must
// stand as Sorted() leaves them, in byte order: "PS_dom/SL1" comes before "PS_dom_sp/SL1" because
// '/' is less than '_'.
const Dump& GoodDump() {
  static const Dump dump{
      {"ADMIMETH=11", "SEX=1", "SEX=2"},
      {"Approach/A1=1", "PS_dom/SL1=3", "PS_dom_sp/SL1=4", "ProcHier/P1=5",
       "Site/S1=2"},
      {"GATE#0 4  1..1 0 -", "R1#0 0 Procedure 1..2 0 ProcHier",
       "R2#0 4  1..1 0 -"},
      {"APC/Default: K1{[GATE: SL1|x|R1]}",
       "NAC/Default: K1{[GATE: SL2|y|R2]}"},
      {"SL1=NPOC1", "SL2=NPOC2"},
      {"SL1=OC1", "SL2=OC2"},
  };
  return dump;
}

// Gives a test a folder to write a whole set to and a store that has loaded nothing yet.
class ReferenceDataTest : public ::testing::Test {
 protected:
  void WriteSet(const PlainReferenceSet& set) { set.WriteTo(folder); }
  void Remove(const std::string& name) {
    std::filesystem::remove(folder.path() + name);
  }

  TempFolder folder;
  ReferenceData data;
};

TEST_F(ReferenceDataTest, LoadsTheSixFilesOfAFolder) {
  // A store that was not loaded can be read and has six empty tables.
  EXPECT_EQ(DumpOf(data), Dump());
  WriteSet(GoodSet());
  EXPECT_TRUE(data.Load(folder.path()));
  EXPECT_EQ(DumpOf(data), GoodDump());
}

// The folder's text goes straight in front of the file name, so without the separator the paths
// name files beside the folder, which do not exist. The tables of the first load are emptied
// nonetheless.
TEST_F(ReferenceDataTest, FolderWithoutTrailingSeparatorFailsEveryLoad) {
  WriteSet(GoodSet());
  ASSERT_TRUE(data.Load(folder.path()));
  std::string noSeparator = folder.path();
  noSeparator.pop_back();
  EXPECT_FALSE(data.Load(noSeparator));
  EXPECT_EQ(DumpOf(data), Dump());
}

TEST_F(ReferenceDataTest, EmptyFolderReadsTheCurrentDirectory) {
  WriteSet(GoodSet());
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  const bool ok = data.Load("");
  std::filesystem::current_path(previous);
  EXPECT_TRUE(ok);
  EXPECT_EQ(DumpOf(data), GoodDump());
}

// The load goes on after the file it could not read, so the output codes, which come later, are
// still there.
TEST_F(ReferenceDataTest, FolderInPlaceOfAFileFailsTheLoad) {
  WriteSet(GoodSet());
  Remove("ServiceLineToNPoC.csv.enc");
  std::filesystem::create_directory(folder.path() +
                                    "ServiceLineToNPoC.csv.enc");
  EXPECT_FALSE(data.Load(folder.path()));
  EXPECT_TRUE(data.serviceLineToNpoc().empty());
  EXPECT_FALSE(data.serviceLineToOutputCode().empty());
}

// A FIFO blocked the load for ever (opening it waits for a writer), and
// /dev/zero took 21 s and 2 GB before the field vector gave up: what is not
// a regular file is refused like a missing one, before it is opened.
TEST_F(ReferenceDataTest, WhatIsNotARegularFileFailsTheLoadAtOnce) {
  // Should the FIFO block again, the test ends rather than hangs.
  alarm(60);
  for (const char* kind : {"fifo", "zero"}) {
    SCOPED_TRACE(kind);
    WriteSet(GoodSet());
    Remove("ServiceLineToNPoC.csv.enc");
    const std::string path = folder.path() + "ServiceLineToNPoC.csv.enc";
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", path);
    }
    EXPECT_FALSE(data.Load(folder.path()));
    EXPECT_TRUE(data.serviceLineToNpoc().empty());
    EXPECT_FALSE(data.serviceLineToOutputCode().empty());
    // Taken away so that the next round does not write its good set onto the FIFO under this name.
    Remove("ServiceLineToNPoC.csv.enc");
  }
  // Cancels the pending signal, which would otherwise end the process during some later test.
  alarm(0);
}

// The lists file has no case here: without it R1 names a list that is not there and the load
// throws, which has a test of its own.
TEST_F(ReferenceDataTest, MissingFileEmptiesOnlyTheTablesThatNeedIt) {
  struct Case {
    const char* file;
    Dump expected;
  } cases[] = {
      {"ValidationLists.csv.enc",
       [] {
         Dump d = GoodDump();
         d.validationLists.clear();
         return d;
       }()},
      // The service line rules name rule ids that are now missing.
      {"RuleDefs.csv.enc",
       [] {
         // Without rules no id of the trigger rows can be found, so two tables end up empty for
         // one missing file.
         Dump d = GoodDump();
         d.rules.clear();
         d.serviceLineRules.clear();
         return d;
       }()},
      {"TriggerAndRulesToHrg.csv.enc",
       [] {
         Dump d = GoodDump();
         d.serviceLineRules.clear();
         return d;
       }()},
      {"ServiceLineToNPoC.csv.enc",
       [] {
         Dump d = GoodDump();
         d.serviceLineToNpoc.clear();
         return d;
       }()},
      {"ServiceLineToOutputCode.csv.enc",
       [] {
         Dump d = GoodDump();
         d.serviceLineToOutputCode.clear();
         return d;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A folder and a store for each case keep the file removed in one from affecting the next.
    TempFolder own;
    GoodSet().WriteTo(own);
    std::filesystem::remove(own.path() + c.file);
    ReferenceData fresh;
    EXPECT_FALSE(fresh.Load(own.path()));
    EXPECT_EQ(DumpOf(fresh), c.expected);
  }
}

// A file without bytes is still a file that could be opened, so the load succeeds, unlike one
// whose file is missing.
TEST_F(ReferenceDataTest, EmptyFileLoadsAsAnEmptyTable) {
  PlainReferenceSet set = GoodSet();
  set.serviceLineToNpoc = "";
  WriteSet(set);
  EXPECT_TRUE(data.Load(folder.path()));
  Dump expected = GoodDump();
  expected.serviceLineToNpoc.clear();
  EXPECT_EQ(DumpOf(data), expected);
}

TEST_F(ReferenceDataTest, LoadingTwiceGivesTheSameTables) {
  WriteSet(GoodSet());
  ASSERT_TRUE(data.Load(folder.path()));
  EXPECT_TRUE(data.Load(folder.path()));
  // The dump names lists and rules by address, so pointers left over from
  // the first load would show as "?".
  EXPECT_EQ(DumpOf(data), GoodDump());
}

// The table is cleared before its file is opened, so the entries of the first load do not stay
// behind when the file is gone.
TEST_F(ReferenceDataTest, SecondLoadWithAFileMissingEmptiesThatTable) {
  WriteSet(GoodSet());
  ASSERT_TRUE(data.Load(folder.path()));
  Remove("ServiceLineToNPoC.csv.enc");
  EXPECT_FALSE(data.Load(folder.path()));
  Dump expected = GoodDump();
  expected.serviceLineToNpoc.clear();
  EXPECT_EQ(DumpOf(data), expected);
}

TEST_F(ReferenceDataTest, MissingListStopsTheLoadBeforeTheLaterTables) {
  WriteSet(GoodSet());
  ASSERT_TRUE(data.Load(folder.path()));
  // Shows that there was an index and a numbering to lose, or the checks at the end would prove
  // nothing.
  ASSERT_NE(data.codeIndex().Find("P1"), nullptr);
  ASSERT_EQ(data.ruleItemSlots(), 2u);

  TempFolder second;
  PlainReferenceSet set = GoodSet();
  set.validationLists = "SEX,9\n";
  set.lists = "Site,S2,7\n";
  // R9 is stored first; R1 then names ProcHier, which the new lists lack, and ends the load.
  set.ruleDefs = "R9,True,,,,,\nR1,DataItemInList,Procedure,,,,ProcHier\n";
  set.triggerRules = "header\nAPC,Default,K9,R9,SL9,,R9,\n";
  set.serviceLineToNpoc = "SL9,NPOC9\n";
  set.serviceLineToOutputCode = "SL9,OC9\n";
  set.WriteTo(second);
  try {
    data.Load(second.path());
    FAIL() << "the load did not stop";
  } catch (const RuleMissingFromListTable& error) {
    EXPECT_STREQ(error.what(), "Rule missing from list table");
  }
  const Dump dump = DumpOf(data);
  // The exception leaves Load() before the result of the validation lists is collected, yet the
  // new values must already be in the table.
  EXPECT_EQ(dump.validationLists, Lines{"SEX=9"});
  EXPECT_EQ(dump.lists, Lines{"Site/S2=7"});
  EXPECT_EQ(dump.rules, Lines{"R9#0 4  1..1 0 -"});
  // A rule without rows has no line in the dump, so the count is what shows that R1 left no empty
  // entry.
  EXPECT_EQ(data.rules().size(), 1u);
  // Untouched, though its rule pointers now lead into the reloaded table.
  EXPECT_EQ(Describe(data.serviceLineRules(), nullptr),
            (Lines{"APC/Default: K1{[*: SL1|x|*]}",
                   "NAC/Default: K1{[*: SL2|y|*]}"}));
  // The files after the rules were not reached, so these tables still hold the first load.
  EXPECT_EQ(dump.serviceLineToNpoc, GoodDump().serviceLineToNpoc);
  EXPECT_EQ(dump.serviceLineToOutputCode, GoodDump().serviceLineToOutputCode);
  // Nothing numbered or indexed: no code of the old tables nor of the
  // partly loaded ones is found.
  EXPECT_EQ(data.ruleItemSlots(), 0u);
  EXPECT_TRUE(data.ruleItemNames().empty());
  EXPECT_TRUE(data.listSlots().empty());
  EXPECT_EQ(data.codeIndex().Find("P1"), nullptr);
  EXPECT_EQ(data.codeIndex().Find("S2"), nullptr);
}

// Held to one core, a load starts no thread and takes its steps in file
// order: it must load what it loads on many, and a load that stops at a
// missing list must still have loaded the validation lists before it.
TEST_F(ReferenceDataTest, LoadHeldToOneCoreLoadsWhatItLoadsOnMany) {
  // The cores the thread may use now, kept so that they can be given back.
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  // Works from its destructor because a failed ASSERT returns from the test at once; otherwise the
  // tests that follow would stay on one core.
  struct RestoreAffinity {
    cpu_set_t set;
    ~RestoreAffinity() { sched_setaffinity(0, sizeof(set), &set); }
  } restore{allowed};
  cpu_set_t one;
  CPU_ZERO(&one);
  // The core the thread is running on is one that it is allowed to use.
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // If spare cores were still reported, the test would pass without trying the single thread.
  ASSERT_FALSE(CoresToSpare());

  WriteSet(GoodSet());
  ASSERT_TRUE(data.Load(folder.path()));
  EXPECT_EQ(DumpOf(data), GoodDump());

  TempFolder second;
  PlainReferenceSet set = GoodSet();
  set.validationLists = "SEX,9\n";
  // The second row names a list that is not in the set, so the load stops with R9 already stored.
  set.ruleDefs = "R9,True,,,,,\nR1,DataItemInList,Procedure,,,,NoSuchList\n";
  set.WriteTo(second);
  EXPECT_THROW(data.Load(second.path()), RuleMissingFromListTable);
  EXPECT_EQ(DumpOf(data).validationLists, Lines{"SEX=9"});
  EXPECT_EQ(DumpOf(data).rules, Lines{"R9#0 4  1..1 0 -"});
}

// Every row carries the number of the item it reads and of its list, so
// that evaluation finds both without comparing names; all-of rows also mark
// their item as read in its earlier coding.
TEST_F(ReferenceDataTest, LoadNumbersWhatTheRowsRead) {
  PlainReferenceSet set = GoodSet();
  set.lists += "Codes,D1,0\n";
  // R3 reads Procedure through an all-of row, which R1 reads through a plain one. Diagnosis is
  // read by two rules, and in R4 by a row without a list.
  set.ruleDefs +=
      "R3,AllDataItemInList,Procedure,1,9,0,Codes\n"
      "R3,DataItemInList,Diagnosis,1,9,0,Codes\n"
      "R4,DataItemInList,Diagnosis,1,1,0,\n";
  WriteSet(set);
  ASSERT_TRUE(data.Load(folder.path()));

  // Five rules with six rows read three names between them: Procedure, Diagnosis and the empty
  // one.
  ASSERT_EQ(data.ruleItemSlots(), 3u);
  ASSERT_EQ(data.ruleItemNames().size(), 3u);
  ASSERT_EQ(data.ruleItemReadsOld().size(), 3u);
  Lines names;
  for (std::size_t slot = 0; slot < 3; ++slot) {
    names.push_back(data.ruleItemNames()[slot] +
                    (data.ruleItemReadsOld()[slot] ? " and Old" : ""));
  }
  // Slots are given in the order the rules are walked, so the names are sorted before they are
  // compared. One all-of row is enough to mark Procedure, even though R1 reads it otherwise.
  EXPECT_EQ(Sorted(names), (Lines{"", "Diagnosis", "Procedure and Old"}));
  // Lists that no rule names, such as Approach, have a number too.
  EXPECT_EQ(data.listSlots().size(), data.lists().size());
  for (const auto& [id, rule] : data.rules()) {
    for (const RuleDefinition& row : rule) {
      SCOPED_TRACE(id + " " + row.dataItem);
      // Checked before the slot is used as an index, since a negative one would turn into a huge
      // size.
      ASSERT_GE(row.itemSlot, 0);
      ASSERT_LT(static_cast<std::size_t>(row.itemSlot), 3u);
      EXPECT_EQ(data.ruleItemNames()[static_cast<std::size_t>(row.itemSlot)],
                row.dataItem);
      // A row without a list carries -1, which is no number of a list, as those start at 0.
      EXPECT_EQ(row.listSlot,
                row.list == nullptr ? -1 : data.listSlots().at(row.list));
    }
  }
}

TEST_F(ReferenceDataTest, MissingListsFileEndsTheLoadWhenRulesNameLists) {
  PlainReferenceSet set = GoodSet();
  set.lists = "-";
  WriteSet(set);
  // R1 names ProcHier and the table of lists is empty, so the load throws instead of returning
  // false.
  EXPECT_THROW(data.Load(folder.path()), RuleMissingFromListTable);
  EXPECT_TRUE(data.lists().empty());
  EXPECT_EQ(DumpOf(data).validationLists, GoodDump().validationLists);
  // The store is new, so these are empty because the load did not get as far as their files.
  EXPECT_TRUE(data.serviceLineRules().empty());
  EXPECT_TRUE(data.serviceLineToNpoc().empty());
}

// No file can be read without a key, but the tables are cleared all the same. No rule is read
// either, so no missing list is met and the load returns false without throwing.
TEST_F(ReferenceDataTest, EmptyKeyFailsEveryLoad) {
  WriteSet(GoodSet());
  ASSERT_TRUE(data.Load(folder.path()));
  EXPECT_FALSE(data.Load(folder.path(), ""));
  EXPECT_EQ(DumpOf(data), Dump());
}

TEST_F(ReferenceDataTest, DamagedFilesNeverBreakTheLoad) {
  // Whatever the bytes, the load ends with a result or the one error of a
  // missing list; ASan and UBSan watch the rest.
  std::string noise;
  // A fixed start gives the same noise on each run, so a failure can be repeated. The top byte of
  // the state is taken because the low bits of such a generator repeat after a short while.
  uint32_t state = 99;
  // Longer than two of the reader's chunks, and an odd length, so the data does not end at a whole
  // 8-byte block.
  for (std::size_t i = 0; i < 2 * EncryptedCsvReader::kChunkSize + 5; ++i) {
    state = state * 1664525u + 1013904223u;
    noise.push_back(static_cast<char>(state >> 24));
  }
  const PlainReferenceSet good = GoodSet();
  // The names and the plain texts below stand in the same order, as one index is used for both;
  // the check at the end relies on lists being 1 and rules 2.
  const std::string names[] = {
      kValidationListsFile.name,   kListsFile.name,
      kRuleDefsFile.name,          kTriggerRulesFile.name,
      kServiceLineToNpocFile.name, kServiceLineToOutputCodeFile.name};
  const std::string plains[] = {
      good.validationLists,   good.lists,
      good.ruleDefs,          good.triggerRules,
      good.serviceLineToNpoc, good.serviceLineToOutputCode};
  struct Damage {
    const char* name;
    std::function<std::string(const std::string& plain)> bytes;
  } damages[] = {
      {"noise", [&](const std::string&) { return noise; }},
      {"wrong key",
       [](const std::string& plain) {
         return testing::Encipher(plain, "some other key");
       }},
      {"cut mid-block",
       [](const std::string& plain) {
         const std::string full = testing::Encipher(plain, ReferenceDataKey());
         // The full size is a multiple of 8 and its half a multiple of 4, so 3 more bytes end
         // inside a block: of 64 bytes, 35 are kept, four blocks and 3 bytes.
         return full.substr(0, full.size() / 2 + 3);
       }},
      {"one byte", [](const std::string&) { return std::string("\x01"); }},
  };
  {
    // Deciphered with another key every file is noise, of which nothing
    // reads as a record: the load opens all six, finds no rule to miss a
    // list, and keeps nothing.
    SCOPED_TRACE("every file under a wrong key");
    TempFolder own;
    good.WriteTo(own);
    ReferenceData loaded;
    bool loadedAll = false;
    EXPECT_NO_THROW(loadedAll = loaded.Load(own.path(), "some other key"));
    // The result only says that the files could be opened; a wrong key has to be noticed by the
    // empty tables.
    EXPECT_TRUE(loadedAll);
    EXPECT_TRUE(loaded.validationLists().empty());
    EXPECT_TRUE(loaded.lists().empty());
    EXPECT_TRUE(loaded.rules().empty());
    EXPECT_TRUE(loaded.serviceLineRules().empty());
    EXPECT_TRUE(loaded.serviceLineToNpoc().empty());
    EXPECT_TRUE(loaded.serviceLineToOutputCode().empty());
  }
  for (const Damage& damage : damages) {
    // One file is damaged at a time and the other five stay good, so each loader meets the damage
    // with sound tables around it.
    for (std::size_t file = 0; file < std::size(names); ++file) {
      SCOPED_TRACE(std::string(damage.name) + " in " + names[file]);
      TempFolder own;
      good.WriteTo(own);
      own.WriteRaw(names[file], damage.bytes(plains[file]));
      ReferenceData loaded;
      try {
        // The result is left unchecked, since it may be either; what counts is that the load ends.
        loaded.Load(own.path());
      } catch (const RuleMissingFromListTable&) {
        // A row can miss its list only when the lists were damaged or when the row itself was.
        EXPECT_TRUE(file == 1 || file == 2) << "only lists or rules can miss";
      }
    }
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(CodeIndexTest, EveryCodeFindsAllItsListsHoweverManyCodesThereAre) {
  const std::string longCode = "A-CODE-LONGER-THAN-SIXTEEN-BYTES";
  // The length is given because a string made from the bare literal would stop at the NUL and be
  // just "X".
  const std::string withNul("X\0Y", 3);
  PlainReferenceSet set;
  // A1 stands in three lists with a different number in each, and the empty code is a member of
  // Ranks.
  set.lists = "Approach,A1,0\nSite,S1,0\nSite,A1,4\nRanks,A1,7\nRanks,,-1\n";
  set.lists += "Ranks," + longCode + ",3\nRanks," + withNul + ",5\n";
  // Far more codes than the named lists hold, so the table must grow.
  for (int i = 0; i < 5000; ++i) {
    set.validationLists += "ICD,D" + std::to_string(i) + "\n";
  }
  for (int i = 0; i < 3000; ++i) {
    set.validationLists += "OPCS,P" + std::to_string(i) + "\n";
  }
  // And named codes in no validation list, so that it grows again while
  // their entries are gathered.
  for (int i = 0; i < 6000; ++i) {
    set.lists += "Many,N" + std::to_string(i) + "," + std::to_string(i) + "\n";
  }
  // Puts A1 in a validation list too, so that one code has memberships of both kinds.
  set.validationLists += "OPCS,A1\n";
  ReferenceData data;
  ASSERT_TRUE(set.LoadInto(data));
  const CodeIndex& index = data.codeIndex();

  // The number of the code in the named list, or nothing when the index lacks the code or the code
  // is not in that list. Lists are told apart by address, as the index holds pointers into the
  // store's table.
  auto numberIn = [&](const std::string& code, const char* list) {
    const CodeMemberships* memberships = index.Find(code);
    if (memberships == nullptr) return std::optional<int32_t>();
    for (const CodeMemberships::Entry& entry : memberships->lists()) {
      if (entry.list == &data.lists().at(list))
        return std::optional(entry.number);
    }
    return std::optional<int32_t>();
  };
  EXPECT_EQ(numberIn("A1", "Approach"), 0);
  EXPECT_EQ(numberIn("A1", "Site"), 4);
  EXPECT_EQ(numberIn("A1", "Ranks"), 7);
  EXPECT_EQ(numberIn("", "Ranks"), -1);
  EXPECT_EQ(numberIn(longCode, "Ranks"), 3);
  EXPECT_EQ(numberIn(withNul, "Ranks"), 5);
  for (int i = 0; i < 6000; ++i) {
    ASSERT_EQ(numberIn("N" + std::to_string(i), "Many"), i);
    // Exactly one membership each, so none was mixed up or doubled while the table grew.
    ASSERT_EQ(index.Find("N" + std::to_string(i))->lists().count, 1u);
  }
  // Approach, Site and Ranks; the validation list that also holds A1 is not counted here.
  EXPECT_EQ(index.Find("A1")->lists().count, 3u);
  // Only "X\0Y" is in the lists, so a comparison that stopped at the NUL would wrongly find it.
  EXPECT_EQ(index.Find("X"), nullptr);
  // The first 16 bytes of a stored code are not a code themselves, so the index must compare the
  // full length.
  EXPECT_EQ(index.Find(longCode.substr(0, 16)), nullptr);
  // A1 is in both Approach and Site, while the empty code is only in Ranks.
  EXPECT_TRUE(index.Find("A1")->approachOrSite);
  EXPECT_FALSE(index.Find("")->approachOrSite);

  const int32_t icd = index.ValidationBit(&data.validationLists().at("ICD"));
  const int32_t opcs = index.ValidationBit(&data.validationLists().at("OPCS"));
  // A negative bit would make the shift below undefined, so the test stops here if a list has
  // none.
  ASSERT_GE(icd, 0);
  ASSERT_GE(opcs, 0);
  ASSERT_NE(icd, opcs);
  // Shifts the list's bit down to the lowest place and tests it; a code that the index does not
  // hold is valid nowhere.
  auto validIn = [&](const std::string& code, int32_t bit) {
    const CodeMemberships* memberships = index.Find(code);
    return memberships != nullptr &&
           ((memberships->validationLists >> bit) & 1u) != 0;
  };
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(validIn("D" + std::to_string(i), icd)) << i;
    // The codes share one table, so this shows that a D code did not pick up the bit of the other
    // list.
    ASSERT_FALSE(validIn("D" + std::to_string(i), opcs)) << i;
  }
  for (int i = 0; i < 3000; ++i)
    ASSERT_TRUE(validIn("P" + std::to_string(i), opcs));
  EXPECT_TRUE(validIn("A1", opcs));
  // The stored codes run from P0 to P2999, so this is the first one past the end.
  EXPECT_FALSE(validIn("P3000", opcs));
}

}  // namespace
}  // namespace orvane
