#ifndef ORVANE_MODES_ENTRY_INDEX_H_
#define ORVANE_MODES_ENTRY_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "referencedata/reference_tables.h"
#include "rules/rule_conditions.h"

namespace orvane {

class CodeIndex;
class RuleEvaluator;
struct CodeMemberships;
struct EntryFiling;
struct GroupingRecord;

// The entries of a mode's service line walk filed under the lists that an
// episode's codes must be in for them to be chosen, so that grouping an
// episode looks at the few entries its codes may choose rather than at
// every entry of the table.
//
// The conditions come from RuleConditions (rules/rule_conditions.h): a
// rule whose condition fails does not hold, and skipping it is exact as
// long as evaluating it would leave no trace. So the entries an episode
// must look at are those whose gate and rule conditions may hold, together
// with every entry whose gate or rule reads a reporting item the episode
// lacks in a row that may be reached; walked in walk order with the plain
// walk's laziness, they choose exactly what the plain walk chooses and
// report exactly what it reports. Where the entries are filed is built by
// entry_filing.cc; what an episode's codes mark, here.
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

  EntryIndex();
  ~EntryIndex();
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
  bool ReadsServiceLine() const { return conditions.readsServiceLine(); }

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
  // A test as the walk reads it.
  struct ScreenTest {
    uint32_t list;
    uint16_t source;
    // kNoSource for none.
    uint16_t alternative;
    uint16_t cover;
  };
  static constexpr uint16_t kNoSource = UINT16_MAX;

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
  bool Passes(const Lookup& lookup, const RuleConditions::Test& test) const {
    return Listed(lookup, test.source, test.list) ||
           (test.alternative >= 0 &&
            Listed(lookup, static_cast<uint32_t>(test.alternative), test.list));
  }
  // Whether the tests a filed record carries besides the one it is filed
  // under pass (EntryFiling::Filed).
  template <typename Filed>
  bool OthersPass(const Lookup& lookup, const Filed& record) const;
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
  uint8_t AddScreenTests(const RuleConditions::Facts& facts, bool& whole);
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

  // The index of the prepared data's codes; valid until its next Load().
  const CodeIndex* codes = nullptr;
  RuleConditions conditions;
  std::vector<const Rule*> rules;
  std::vector<RuleRows> ruleRows;
  std::vector<Entry> entries;
  std::vector<Screen> screens;
  std::vector<ScreenTest> screenTests;
  std::size_t listSlots = 0;
  std::size_t listWords = 0;
  // Where the entries are filed (entry_filing.h).
  std::unique_ptr<EntryFiling> filing;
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
