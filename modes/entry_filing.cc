#include "modes/entry_filing.h"

#include <utility>

namespace orvane {
namespace {

using Facts = RuleConditions::Facts;
using Filed = EntryFiling::Filed;
using GuardedRecord = EntryFiling::GuardedRecord;
using Entry = EntryIndex::Entry;
using Test = RuleConditions::Test;

constexpr uint16_t kNoSource = EntryFiling::kNoSource;
constexpr std::size_t kReportingBits = RuleConditions::kReportingBits;

void SetBit(uint64_t* bits, uint32_t bit) {
  bits[bit / 64] |= uint64_t{1} << (bit % 64);
}

// Fills `offsets` and `values` so that the values of key k are
// values[offsets[k] .. offsets[k + 1]), from (key, value) pairs made in
// ascending order of value; a value given twice under a key is kept once.
// Counting, not sorting: preparation files tens of thousands of entries.
void Gather(const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
            std::size_t keys, std::vector<uint32_t>& offsets,
            std::vector<uint32_t>& values) {
  std::vector<uint32_t> ends(keys + 1, 0);
  for (const auto& [key, value] : pairs) ++ends[key + 1];
  for (std::size_t k = 1; k < ends.size(); ++k) ends[k] += ends[k - 1];
  std::vector<uint32_t> placed(pairs.size());
  std::vector<uint32_t> next(ends.begin(), ends.end() - 1);
  for (const auto& [key, value] : pairs) placed[next[key]++] = value;
  offsets.assign(keys + 1, 0);
  values.clear();
  values.reserve(placed.size());
  for (std::size_t k = 0; k < keys; ++k) {
    for (uint32_t at = ends[k]; at < ends[k + 1]; ++at) {
      if (at > ends[k] && placed[at] == placed[at - 1]) continue;
      values.push_back(placed[at]);
    }
    offsets[k + 1] = static_cast<uint32_t>(values.size());
  }
}

// An entry that reads reporting item `bit` only past a test, the guard,
// filed under the guard's list of `source`.
struct GuardedEntry {
  uint32_t bit;
  uint32_t source;
  uint32_t list;
  uint32_t entry;
  // Only the entry's rule reads the item.
  bool fromRule;
  const Test* guard;
};

// Where Filer::FileEntries() files the entries, before the records are
// made: (place, entry) for the filed, (reporting bit, entry times two plus
// one when only its rule reads the item) for those that may report, the
// guarded, and each entry's filing test.
struct Filings {
  std::vector<std::pair<uint32_t, uint32_t>> byList;
  std::vector<std::pair<uint32_t, uint32_t>> byReporting;
  std::vector<GuardedEntry> byGuard;
  std::vector<const Test*> tests;
};

// tests[first .. first + count).
struct TestRange {
  uint32_t first;
  uint32_t count;
};

// Files the entries of one walk into `out`.
class Filer {
 public:
  Filer(const std::vector<Entry>& walk, const RuleConditions& rules,
        std::size_t lists, EntryFiling& filing)
      : entries(walk),
        conditions(rules),
        tests(rules.tests()),
        sources(rules.sources()),
        reportPoints(rules.reportPoints()),
        listSlots(lists),
        listWords((lists + 63) / 64),
        out(filing) {}

  void FileEntries();

 private:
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
  void CollectFilings(uint32_t entry, Filings& filings);
  void FileGuarded(const std::vector<GuardedEntry>& byGuard);
  // Sets filingLists from the filed and the guarded records.
  void MarkFilingLists();

  const std::vector<Entry>& entries;
  const RuleConditions& conditions;
  const std::vector<Test>& tests;
  const std::vector<RuleConditions::Source>& sources;
  const std::vector<RuleConditions::ReportPoint>& reportPoints;
  const std::size_t listSlots;
  const std::size_t listWords;
  EntryFiling& out;
};

std::pair<int, std::size_t> Filer::Rank(const Test& test) const {
  const RuleConditions::Source& source = sources[test.source];
  return std::make_pair(source.serviceLine ? 2
                        : source.telling   ? 0
                                           : 1,
                        test.listSize);
}

const Test* Filer::MostTelling(uint32_t first, uint32_t count,
                               const Test* best) const {
  for (uint32_t t = first; t < first + count; ++t) {
    const Test& test = tests[t];
    if (best == nullptr || Rank(test) < Rank(*best)) best = &test;
  }
  return best;
}

const Test* Filer::FilingTest(const Entry& entry) const {
  const Facts& gate = conditions.FactsOf(entry.gateRule);
  const Facts& rule = conditions.FactsOf(entry.rule);
  return MostTelling(rule.firstTest, rule.testCount,
                     MostTelling(gate.firstTest, gate.testCount, nullptr));
}

Filed Filer::WithTests(uint32_t number, const Test* filing,
                       const TestRange* ranges, std::size_t rangeCount) const {
  Filed record;
  record.entry = number;
  // The two of smallest lists.
  const Test* first = nullptr;
  const Test* second = nullptr;
  for (const TestRange* range = ranges; range != ranges + rangeCount; ++range) {
    for (uint32_t t = 0; t < range->count; ++t) {
      const Test& test = tests[range->first + t];
      if (&test == filing || test.alternative >= 0 ||
          test.source >= kNoSource || sources[test.source].serviceLine) {
        continue;
      }
      if (first == nullptr || test.listSize < first->listSize) {
        second = first;
        first = &test;
      } else if (second == nullptr || test.listSize < second->listSize) {
        second = &test;
      }
    }
  }
  if (first != nullptr) {
    record.source1 = static_cast<uint16_t>(first->source);
    record.list1 = first->list;
  }
  if (second != nullptr) {
    record.source2 = static_cast<uint16_t>(second->source);
    record.list2 = second->list;
  }
  return record;
}

Filed Filer::FiledWithTests(uint32_t number, const Test* filing,
                            bool gateOnly) const {
  const Entry& entry = entries[number];
  const Facts& gate = conditions.FactsOf(entry.gateRule);
  const Facts& rule = conditions.FactsOf(entry.rule);
  const TestRange ranges[] = {{gate.firstTest, gate.testCount},
                              {rule.firstTest, rule.testCount}};
  return WithTests(number, filing, ranges, gateOnly ? 1 : 2);
}

uint32_t Filer::GuardTests(const Facts& facts) const {
  return reportPoints[facts.firstPoint].testsBefore;
}

const Test* Filer::GuardOf(const Facts& facts) const {
  // Every test before the first row that reports past a test must pass for
  // any such row to be reached: the most telling of them files the entry.
  return MostTelling(facts.firstTest, GuardTests(facts), nullptr);
}

Filed Filer::GuardedWithTests(uint32_t number, bool fromRule,
                              const Test* guard) const {
  const Entry& entry = entries[number];
  const Facts& gate = conditions.FactsOf(entry.gateRule);
  const Facts& rule = conditions.FactsOf(entry.rule);
  // The rule is evaluated only under a gate that holds.
  const TestRange ranges[] = {
      fromRule ? TestRange{gate.firstTest, gate.testCount}
               : TestRange{gate.firstTest, GuardTests(gate)},
      fromRule ? TestRange{rule.firstTest, GuardTests(rule)} : TestRange{0, 0}};
  return WithTests(number, guard, ranges, 2);
}

void Filer::FileEntries() {
  Filings filings;
  filings.tests.assign(entries.size(), nullptr);
  out.always.clear();
  for (std::size_t e = 0; e < entries.size(); ++e) {
    CollectFilings(static_cast<uint32_t>(e), filings);
  }
  std::vector<uint32_t> filedEntries;
  Gather(filings.byList, sources.size() * listSlots, out.filedOffsets,
         filedEntries);
  out.filed.clear();
  out.filed.reserve(filedEntries.size());
  for (uint32_t number : filedEntries) {
    out.filed.push_back(FiledWithTests(number, filings.tests[number], false));
  }
  std::vector<uint32_t> reportedEntries;
  Gather(filings.byReporting, kReportingBits, out.reportedOffsets,
         reportedEntries);
  out.reported.clear();
  out.reported.reserve(reportedEntries.size());
  for (uint32_t value : reportedEntries)
    out.reported.push_back(Reporter(value));
  FileGuarded(filings.byGuard);
  MarkFilingLists();
}

void Filer::CollectFilings(uint32_t number, Filings& filings) {
  const Entry& entry = entries[number];
  const Facts& gate = conditions.FactsOf(entry.gateRule);
  const Facts& rule = conditions.FactsOf(entry.rule);
  // An entry whose rule may report is looked at only when its gate may
  // hold; one whose gate may report, always. The low bit of the value says
  // which.
  for (uint64_t bits = gate.reporting | rule.reporting; bits != 0;
       bits &= bits - 1) {
    const auto bit = static_cast<uint32_t>(__builtin_ctzll(bits));
    const bool fromRule = ((gate.reporting >> bit) & 1) == 0;
    filings.byReporting.emplace_back(bit, number << 1 | (fromRule ? 1u : 0u));
  }
  // What reports only past a passing test is looked at when the item is
  // lacking and that test passes.
  for (const Facts* facts : {&gate, &rule}) {
    if (facts->guardedReporting == 0) continue;
    const bool fromRule = facts == &rule && &rule != &gate;
    const Test& guard = *GuardOf(*facts);
    for (uint64_t bits = facts->guardedReporting; bits != 0; bits &= bits - 1) {
      const auto bit = static_cast<uint32_t>(__builtin_ctzll(bits));
      for (int64_t source :
           {int64_t{guard.source}, int64_t{guard.alternative}}) {
        if (source < 0) continue;
        filings.byGuard.push_back(
            GuardedEntry{bit, static_cast<uint32_t>(source), guard.list, number,
                         fromRule, &guard});
      }
    }
  }
  // Only a lacking reporting item can make such an entry worth a look.
  if (gate.never || rule.never) return;
  const Test* test = FilingTest(entry);
  filings.tests[number] = test;
  if (test == nullptr) {
    out.always.push_back(number);
    return;
  }
  for (int64_t source : {int64_t{test->source}, int64_t{test->alternative}}) {
    if (source < 0) continue;
    filings.byList.emplace_back(
        static_cast<uint32_t>(static_cast<std::size_t>(source) * listSlots +
                              test->list),
        number);
  }
}

void Filer::FileGuarded(const std::vector<GuardedEntry>& byGuard) {
  // Per guard list, in entry order, each entry once with every bit it
  // reports past that guard. Counting keeps the order the entries came in.
  const std::size_t places = sources.size() * listSlots;
  std::vector<uint32_t> ends(places + 1, 0);
  for (const GuardedEntry& entry : byGuard) {
    ++ends[entry.source * listSlots + entry.list + 1];
  }
  for (std::size_t k = 1; k < ends.size(); ++k) ends[k] += ends[k - 1];
  std::vector<uint32_t> next(ends.begin(), ends.end() - 1);
  std::vector<const GuardedEntry*> placed(byGuard.size());
  for (const GuardedEntry& entry : byGuard) {
    placed[next[entry.source * listSlots + entry.list]++] = &entry;
  }
  out.guardOffsets.assign(places + 1, 0);
  out.guarded.clear();
  for (std::size_t at = 0; at < places; ++at) {
    for (uint32_t k = ends[at]; k < ends[at + 1]; ++k) {
      const GuardedEntry& entry = *placed[k];
      const uint64_t bit = uint64_t{1} << entry.bit;
      if (k > ends[at] && placed[k - 1]->entry == entry.entry &&
          placed[k - 1]->fromRule == entry.fromRule) {
        out.guarded.back().bits |= bit;
        continue;
      }
      out.guarded.push_back(GuardedRecord{
          GuardedWithTests(entry.entry, entry.fromRule, entry.guard), bit});
    }
    out.guardOffsets[at + 1] = static_cast<uint32_t>(out.guarded.size());
  }
}

void Filer::MarkFilingLists() {
  const std::size_t places = sources.size() * listSlots;
  out.filingLists.assign(sources.size() * listWords, 0);
  for (std::size_t at = 0; at < places; ++at) {
    if (out.filedOffsets[at] != out.filedOffsets[at + 1] ||
        out.guardOffsets[at] != out.guardOffsets[at + 1]) {
      const std::size_t source = at / listSlots;
      SetBit(out.filingLists.data() + source * listWords,
             static_cast<uint32_t>(at % listSlots));
    }
  }
}

Filed Filer::Reporter(uint32_t value) const {
  const uint32_t number = value >> 1;
  if ((value & 1) == 0) {
    Filed record;
    record.entry = number;
    return record;
  }
  return FiledWithTests(number, nullptr, true);
}

}  // namespace

void EntryFiling::Build(const std::vector<EntryIndex::Entry>& entries,
                        const RuleConditions& conditions,
                        std::size_t listSlots) {
  Filer(entries, conditions, listSlots, *this).FileEntries();
}

}  // namespace orvane
