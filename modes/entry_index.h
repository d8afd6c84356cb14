#ifndef ORVANE_MODES_ENTRY_INDEX_H_
#define ORVANE_MODES_ENTRY_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/field_catalogue.h"
#include "records/name_index.h"
#include "referencedata/reference_tables.h"

namespace orvane {

class CodeIndex;
class RuleEvaluator;
struct CodeMemberships;
struct GroupingRecord;

// The entries of a mode's service line walk filed under the lists that an
// episode's codes must be in for them to be chosen, so that grouping an
// episode looks at the few entries its codes may choose rather than at
// every entry of the table.
//
// Each rule has a necessary condition: for every row whose type allows it,
// some code of the row's item is in the row's list (a bit test on the
// lists the episode's codes are in). A rule whose condition fails does not
// hold, and skipping it is exact as long as evaluating it would leave no
// trace. A rule leaves one, a message error, only when an item that one of
// its rows must find (a single-valued item, "DGVP", "Procedure" for the
// nested DGVP type: the rule's reporting items) is absent. So the entries
// an episode must look at are those whose gate and rule conditions may
// hold, together with every entry whose gate or rule reads a reporting
// item the episode lacks in a row that may be reached (rows up to the
// rule's first tested row always are; later ones only when that test
// passes); walked in walk order with the plain walk's laziness, they choose
// exactly what the plain walk chooses and report exactly what it reports.
// A rule all of whose rows are list tests covering all the item's values
// is decided by its tests without evaluation.
//
// Built once per preparation and read-only afterwards, so one index serves
// any number of threads.
class EntryIndex {
 public:
  // One entry of the walk, in walk order: trigger keys ascending, then the
  // groups of a key and the entries of a group in file order.
  struct Entry {
    const ServiceLineGroup* group;
    const ServiceLineEntry* entry;
    // Numbers of the gate and of the entry's rule (AddRule()).
    uint32_t gateRule;
    uint32_t rule;
    // Counts the groups of the whole walk, so that a group's gate is
    // decided once per visit.
    uint32_t groupNumber;
    // The number of the first entry of the next trigger key: where the
    // walk goes on once this entry is chosen.
    uint32_t nextKey;
  };

  // What the index needs to know of one episode: the lists its item
  // sources' codes are in, and the reporting items it lacks. Valid while
  // the episode's items stay as they are, but for "ServiceLine", which
  // AddServiceLine() follows.
  struct Lookup {
    explicit Lookup(std::pmr::memory_resource* memory)
        : sourceBits(memory), counts(memory), resource(memory) {}
    // Per item source, a bit per list number that one of its codes is in;
    // null when the episode lacks the item.
    std::pmr::vector<uint64_t*> sourceBits;
    // The words sourceBits point into; a source's are cleared only when
    // the episode has it.
    uint64_t* bits = nullptr;
    // Per source, how many values the episode has.
    std::pmr::vector<uint32_t> counts;
    // A bit per reporting item the episode lacks.
    uint64_t missing = 0;
    std::pmr::memory_resource* resource;
  };

  EntryIndex() = default;
  EntryIndex(const EntryIndex&) = delete;
  EntryIndex& operator=(const EntryIndex&) = delete;

  void Clear();

  // Building, in this order: every rule the walk evaluates, each once
  // (they are numbered in order from 0); the entries in walk order; then
  // Finish(). `evaluator` must be prepared with the data the rules come
  // from, and outlive the index.
  uint32_t AddRule(const Rule* rule);
  void AddEntry(const Entry& entry) { entries.push_back(entry); }
  void Finish(const RuleEvaluator& evaluator);

  const std::vector<Entry>& Entries() const { return entries; }
  // The rows of rule number `rule`, held here so that evaluating a rule
  // reads neither its entry nor the rule's own record, which lie scattered
  // over the tables. `present` is false for a null rule, which never holds.
  struct RuleRows {
    const RuleDefinition* rows;
    uint32_t count;
    bool present;
  };
  const RuleRows& RowsOf(uint32_t rule) const { return ruleRows[rule]; }
  std::size_t RuleCount() const { return rules.size(); }
  // Whether some rule reads "ServiceLine", which the walk appends to: a
  // choice then changes what later rules see.
  bool ReadsServiceLine() const { return readsServiceLine; }

  // The entries the episode must look at, in walk order and perhaps more
  // than once (Look() and MarkCandidates()), with what the walk reads of
  // them fetched on its way.
  void FindCandidates(const GroupingRecord& episode, Lookup& lookup,
                      std::pmr::vector<uint32_t>& candidates) const;
  // After the walk appended service line number `serviceLine` (Screen) to
  // "ServiceLine": marks, from entry `first` on, the entries filed under
  // the lists it brings. Appending only adds lists, so no candidate is lost.
  void AddServiceLine(uint32_t serviceLine, Lookup& lookup, std::size_t first,
                      std::pmr::vector<uint32_t>& candidates) const;

  // What the walk reads of every candidate entry, packed apart from the
  // entry itself so that passing over candidates touches little memory,
  // and on a half line, so that the one line fetched ahead of a screen
  // holds all of it.
  struct alignas(32) Screen {
    uint32_t gateRule;
    uint32_t rule;
    uint32_t groupNumber;
    uint32_t nextKey;
    // The entry's service line, numbered among the table's distinct ones
    // (ServiceLineText()).
    uint32_t serviceLine;
    // screenTests[firstTest ..]: the gate's tests, then the rule's.
    uint32_t firstTest;
    uint8_t gateTests;
    uint8_t ruleTests;
    // kGateNever, kRuleNever: a row that can never hold; kGateExact,
    // kRuleExact: its tests decide the rule when they cover the values.
    uint8_t flags;
  };
  static constexpr uint8_t kGateNever = 1;
  static constexpr uint8_t kRuleNever = 2;
  static constexpr uint8_t kGateExact = 4;
  static constexpr uint8_t kRuleExact = 8;

  const Screen& ScreenOf(std::size_t entry) const { return screens[entry]; }
  // A table has few distinct service lines and chooses them often: a
  // chosen entry's line is copied from here, where it stays in the cache,
  // rather than from the entry.
  const std::string& ServiceLineText(uint32_t serviceLine) const {
    return serviceLines[serviceLine].text;
  }

  // What the index tells of an entry's gate or rule for the episode: it
  // fails (its condition does and it cannot report), it holds (its tests
  // decide it and pass), or only evaluating it tells.
  enum class Verdict { Fails, Holds, Evaluate };
  Verdict GateVerdict(const Lookup& lookup, const Screen& screen) const {
    return Judge(lookup, screen.gateRule, screen.flags & kGateNever,
                 screen.flags & kGateExact, screen.firstTest, screen.gateTests);
  }
  Verdict RuleVerdict(const Lookup& lookup, const Screen& screen) const {
    return Judge(lookup, screen.rule, screen.flags & kRuleNever,
                 screen.flags & kRuleExact, screen.firstTest + screen.gateTests,
                 screen.ruleTests);
  }

 private:
  // An item whose codes' lists the tests read: all values of a
  // multi-valued item, or the one value of a single-valued item.
  struct Source {
    std::string name;
    bool single;
    // Its codes single out few entries: a multi-valued item or "DGVP".
    bool telling;
    // The multi-valued "ServiceLine", which the walk extends.
    bool serviceLine;
  };
  // Some code of source `source`, or of `alternative` when it is not -1,
  // is in list number `list`.
  struct Test {
    uint32_t source;
    int32_t alternative;
    uint32_t list;
    // The list's size, to file an entry under its most telling test.
    std::size_t listSize;
    // The test decides the row when the sources have at most this many
    // values; 0 when it never does.
    uint16_t cover;
  };
  struct Facts {
    uint32_t firstTest = 0;
    uint32_t testCount = 0;
    // A row that can never hold.
    bool never = false;
    // Every row is decided by its test (given the values it covers).
    bool exact = true;
    // A bit per reporting item that one of the rule's rows must find: rows
    // up to the first with a test, which are always reached, and rows after
    // it, which are reached only when that test (`guard`, into `tests`)
    // passes.
    uint64_t reporting = 0;
    uint64_t guardedReporting = 0;
    int32_t guard = -1;
    // Where the guarded reporting items are read: reportPoints[firstPoint
    // ..], in row order.
    uint32_t firstPoint = 0;
    uint32_t pointCount = 0;
  };
  // A row that reports `bits` when its item is lacking, reached only when
  // the rule's first `testsBefore` tests pass (those of the rows before
  // it).
  struct ReportPoint {
    uint32_t testsBefore;
    uint64_t bits;
  };

  // Reporting items past the 63rd share the last bit, which counts as
  // always lacking: that only makes more entries candidates.
  static constexpr std::size_t kReportingBits = 64;
  static constexpr uint64_t kOverflowBit = uint64_t{1} << 63;

  // What a name the index reads stands for.
  struct Named {
    int32_t singleSource = -1;
    int32_t multiSource = -1;
    // The reporting bits its single or multi-valued item stands for.
    uint64_t singleReporting = 0;
    uint64_t multiReporting = 0;
    // The reporting bit of its single or multi-valued item, 0 when it has
    // none (it may be the overflow bit, which singleReporting leaves out).
    uint64_t singleMask = 0;
    uint64_t multiMask = 0;
  };
  // Null when the name index is full. `slot` is the item number of a row
  // whose item `name` is, or -1.
  Named* NamedFor(const std::string& name, int32_t slot);

  void AddFacts(const Rule& rule, Facts& facts);
  // Of one row: whether its test, when it has one, decides it, and what it
  // reports when it finds its item absent.
  struct RowFacts {
    bool decided = false;
    uint64_t reporting = 0;
  };
  // Adds the row's tests; sets facts.never for a row that can never hold.
  RowFacts AddRowTests(const RuleDefinition& row, Facts& facts);
  // False when the row's list or item cannot be tested.
  bool AddTest(const std::string& name, bool single, const RuleDefinition& row,
               uint16_t cover);
  // The source of the item, or -1 when its name cannot be numbered.
  int32_t SourceOf(const std::string& name, bool single, int32_t slot);
  // The reporting bit of the item.
  uint64_t Report(const std::string& name, bool single, int32_t slot);
  FieldKind KindOf(const RuleDefinition& row);
  // A test as the walk reads it.
  struct ScreenTest {
    uint32_t list;
    uint16_t source;
    // kNoSource for none.
    uint16_t alternative;
    uint16_t cover;
  };
  static constexpr uint16_t kNoSource = UINT16_MAX;
  // Sources times lists, at most.
  static constexpr std::size_t kMaxFilingPlaces = std::size_t{1} << 22;

  // An entry filed under a list, with up to two more of its tests, which
  // marking checks as it passes: most entries an episode's codes file in
  // fail another of their tests, and these are read in order, where the
  // entries themselves would be read scattered.
  struct Filed {
    uint32_t entry;
    uint16_t source1 = kNoSource;
    uint16_t source2 = kNoSource;
    uint32_t list1 = 0;
    uint32_t list2 = 0;
  };

  // Whether the rule may report for the episode: it reads an item the
  // episode lacks in a row that may be reached.
  bool Reports(const Lookup& lookup, uint32_t rule) const {
    return lookup.missing != 0 && ReportsWhenLacking(lookup, rule);
  }
  bool ReportsWhenLacking(const Lookup& lookup, uint32_t rule) const;
  bool Listed(const Lookup& lookup, uint32_t source, uint32_t list) const {
    const uint64_t* bits = lookup.sourceBits[source];
    return bits != nullptr && ((bits[list / 64] >> (list % 64)) & 1) != 0;
  }
  bool Passes(const Lookup& lookup, const Test& test) const {
    return Listed(lookup, test.source, test.list) ||
           (test.alternative >= 0 &&
            Listed(lookup, static_cast<uint32_t>(test.alternative), test.list));
  }
  Verdict Judge(const Lookup& lookup, uint32_t rule, bool never, bool exact,
                uint32_t first, uint32_t count) const {
    if (Reports(lookup, rule)) return Verdict::Evaluate;
    if (never || !AllPass(lookup, first, count)) return Verdict::Fails;
    return exact && Covered(lookup, first, count) ? Verdict::Holds
                                                  : Verdict::Evaluate;
  }
  bool Covered(const Lookup& lookup, uint32_t first, uint32_t count) const {
    for (const ScreenTest *test = screenTests.data() + first,
                          *end = test + count;
         test != end; ++test) {
      if (lookup.counts[test->source] > test->cover ||
          (test->alternative != kNoSource &&
           lookup.counts[test->alternative] > test->cover)) {
        return false;
      }
    }
    return true;
  }
  bool AllPass(const Lookup& lookup, uint32_t first, uint32_t count) const {
    for (const ScreenTest *test = screenTests.data() + first,
                          *end = test + count;
         test != end; ++test) {
      if (!Listed(lookup, test->source, test->list) &&
          (test->alternative == kNoSource ||
           !Listed(lookup, test->alternative, test->list))) {
        return false;
      }
    }
    return true;
  }
  // Appends the rule's tests that fit a ScreenTest; returns how many, and
  // clears `whole` when some did not fit.
  uint8_t AddScreenTests(const Facts& facts, bool& whole);
  void BuildScreens();
  // The number of service line `text`, added to serviceLines when new.
  uint32_t ServiceLineNumber(
      const std::string& text,
      std::unordered_map<std::string_view, uint32_t>& numbers);
  // Looks up the episode's item sources and the reporting items it lacks,
  // reading each of its items once.
  void Look(const GroupingRecord& episode, Lookup& lookup) const;
  // Appends to `candidates` the numbers of the entries the episode must
  // look at, in no order and perhaps more than once.
  void MarkCandidates(const Lookup& lookup,
                      std::pmr::vector<uint32_t>& candidates) const;
  void PrefetchScreen(std::size_t entry) const {
    __builtin_prefetch(&screens[entry]);
  }
  // The screen's tests and where its gate's and rule's rows are.
  void PrefetchTests(std::size_t entry) const {
    const Screen& screen = screens[entry];
    const ScreenTest* first = screenTests.data() + screen.firstTest;
    __builtin_prefetch(first);
    // The tests may end on the next line.
    const std::size_t count = screen.gateTests + screen.ruleTests;
    if (count > 1) __builtin_prefetch(first + count - 1);
    __builtin_prefetch(&ruleRows[screen.gateRule]);
    __builtin_prefetch(&ruleRows[screen.rule]);
  }
  // Sets in `bits` the list numbers `memberships` has.
  void MarkLists(const CodeMemberships* memberships, uint64_t* bits) const;
  // The bits of source `source`, made clear when the episode had none.
  uint64_t* BitsOf(Lookup& lookup, uint32_t source) const;
  // Marks the entries that report past a test on list `list` of source
  // `source` an item the episode lacks, from entry `first` on.
  void MarkGuarded(const Lookup& lookup, uint32_t source, std::size_t list,
                   std::size_t first,
                   std::pmr::vector<uint32_t>& candidates) const;
  // Marks the entries filed under list `list` of source `source`, from
  // entry `first` on.
  void MarkFiled(const Lookup& lookup, uint32_t source, std::size_t list,
                 std::size_t first,
                 std::pmr::vector<uint32_t>& candidates) const;
  // How telling a test is, the most first: codes of multi-valued items and
  // "DGVP" single out few entries; of the rest, the smallest list does.
  // Tests on "ServiceLine" come last, however small their lists: the walk
  // adds to it, and an entry filed under one of its lists is marked again,
  // its other tests read again, at every line the walk chooses that is in
  // the list. At 4 x the tables that was more than half of the records an
  // episode marked; an entry filed under a test of the episode's own codes
  // is marked once, and its "ServiceLine" tests are read when the walk
  // comes to it.
  std::pair<int, std::size_t> Rank(const Test& test) const;
  // The most telling of tests[first .. first + count) and `best`, which
  // wins ties; null when there are none.
  const Test* MostTelling(uint32_t first, uint32_t count,
                          const Test* best) const;
  // The test an entry is filed under, or null when neither its gate nor
  // its rule has one.
  const Test* FilingTest(const Entry& entry) const;
  // The entry filed with the most telling of its other tests that can be
  // checked once, when marking: not on "ServiceLine", which changes during
  // the walk, nor with an alternative.
  // With `gateOnly`, only the gate's tests: an entry that may report for
  // its rule alone is reached only through a gate that may hold.
  Filed FiledWithTests(uint32_t entry, const Test* filing, bool gateOnly) const;
  // tests[first .. first + count).
  struct TestRange {
    uint32_t first;
    uint32_t count;
  };
  // The entry filed with the two most telling tests of `ranges` that can be
  // checked when marking, but for `filing`.
  Filed WithTests(uint32_t entry, const Test* filing, const TestRange* ranges,
                  std::size_t rangeCount) const;
  // How many of the rule's tests come before its first row that reports
  // past a test, and the most telling of them.
  uint32_t GuardTests(const Facts& facts) const;
  const Test* GuardOf(const Facts& facts) const;
  // The record of an entry filed under `guard` for what its gate, or with
  // `fromRule` its rule, reports past it, with tests that must pass for
  // that row to be reached.
  Filed GuardedWithTests(uint32_t entry, bool fromRule,
                         const Test* guard) const;
  // The record of an entry that may report: `value` is its number times
  // two, plus one when only its rule reads the item.
  Filed Reporter(uint32_t value) const;
  bool OthersPass(const Lookup& lookup, const Filed& record) const {
    return (record.source1 == kNoSource ||
            Listed(lookup, record.source1, record.list1)) &&
           (record.source2 == kNoSource ||
            Listed(lookup, record.source2, record.list2));
  }
  void FileEntries();
  // Where FileEntries() files the entries, before the records are made:
  // (place, entry) for the filed, (reporting bit, entry times two plus one
  // when only its rule reads the item) for those that may report, the
  // guarded, and each entry's filing test.
  struct GuardedEntry;
  struct Filings {
    std::vector<std::pair<uint32_t, uint32_t>> byList;
    std::vector<std::pair<uint32_t, uint32_t>> byReporting;
    std::vector<GuardedEntry> byGuard;
    std::vector<const Test*> tests;
  };
  void CollectFilings(uint32_t entry, Filings& filings);
  void FileGuarded(const std::vector<GuardedEntry>& byGuard);
  // Sets filingLists from the filed and the guarded records.
  void MarkFilingLists();

  // The index of the prepared data's codes; valid until its next Load().
  const CodeIndex* codes = nullptr;
  // The names of every source and reporting item, numbering `named`.
  NameIndex names;
  std::vector<Named> named;
  uint64_t allReporting = 0;
  std::vector<const Rule*> rules;
  std::vector<RuleRows> ruleRows;
  std::vector<Entry> entries;
  std::vector<Facts> ruleFacts;
  std::vector<ReportPoint> reportPoints;
  std::vector<Screen> screens;
  std::vector<ScreenTest> screenTests;
  std::vector<Test> tests;
  std::vector<Source> sources;
  // The sources of the multi-valued "ServiceLine".
  std::vector<uint32_t> serviceLineSources;
  // How many reporting items the rules have.
  std::size_t reportingCount = 0;
  // FieldCatalogue::KindOf() of the rows' items by item number, -1 where
  // not looked up yet; used while building.
  std::vector<int8_t> slotKinds;
  // The name index's number of the rows' items by item number.
  static constexpr int32_t kUnnumbered = -2;
  std::vector<int32_t> slotNames;
  bool readsServiceLine = false;
  std::size_t listSlots = 0;
  std::size_t listWords = 0;

  // The entries filed under list l of source s are
  // filed[filedOffsets[s * listSlots + l] .. filedOffsets[s * listSlots + l
  // + 1]), ascending; those with no test are always candidates; those that
  // read reporting item i are reported[reportedOffsets[i] ..
  // reportedOffsets[i + 1]).
  std::vector<uint32_t> filedOffsets;
  std::vector<Filed> filed;
  std::vector<uint32_t> always;
  std::vector<uint32_t> reportedOffsets;
  std::vector<Filed> reported;
  // Entries that read a reporting item only past a test, filed under that
  // test's list: guarded[guardOffsets[s * listSlots + l] .. guardOffsets[s *
  // listSlots + l + 1]), with the reporting bits they read there.
  struct GuardedEntry {
    uint32_t bit;
    uint32_t source;
    uint32_t list;
    uint32_t entry;
    // Only the entry's rule reads the item.
    bool fromRule;
    const Test* guard;
  };
  struct GuardedRecord {
    Filed filed;
    uint64_t bits;
  };
  std::vector<uint32_t> guardOffsets;
  std::vector<GuardedRecord> guarded;
  // Per source, a bit per list under which some entry is filed or
  // guarded: an episode's codes are in many lists that file nothing.
  std::vector<uint64_t> filingLists;
  // The distinct service lines of the entries, with their codes' lists
  // (null when no list holds the code).
  struct ServiceLine {
    std::string text;
    const CodeMemberships* memberships;
  };
  std::vector<ServiceLine> serviceLines;
};

}  // namespace orvane

#endif  // ORVANE_MODES_ENTRY_INDEX_H_
