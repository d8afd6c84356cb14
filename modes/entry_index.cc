#include "modes/entry_index.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "records/field_catalogue.h"
#include "records/grouping_record.h"
#include "referencedata/code_index.h"
#include "rules/rule_evaluator.h"

namespace orvane {
namespace {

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

}  // namespace

void EntryIndex::Clear() {
  codes = nullptr;
  names.Clear();
  named.clear();
  allReporting = 0;
  rules.clear();
  ruleRows.clear();
  entries.clear();
  ruleFacts.clear();
  reportPoints.clear();
  screens.clear();
  screenTests.clear();
  tests.clear();
  sources.clear();
  serviceLineSources.clear();
  reportingCount = 0;
  readsServiceLine = false;
  listSlots = 0;
  listWords = 0;
  filedOffsets.clear();
  filed.clear();
  always.clear();
  reportedOffsets.clear();
  reported.clear();
  guardOffsets.clear();
  guarded.clear();
  filingLists.clear();
  serviceLines.clear();
}

uint32_t EntryIndex::AddRule(const Rule* rule) {
  rules.push_back(rule);
  return static_cast<uint32_t>(rules.size() - 1);
}

void EntryIndex::Finish(const RuleEvaluator& ruleEvaluator) {
  slotKinds.clear();
  slotNames.clear();
  codes = ruleEvaluator.Index();
  listSlots = codes == nullptr ? 0 : ruleEvaluator.ListSlots();
  listWords = (listSlots + 63) / 64;
  ruleFacts.assign(rules.size(), Facts());
  ruleRows.assign(rules.size(), RuleRows{nullptr, 0, false});
  reportPoints.clear();
  // Rules come in walk order and lie scattered over the heap, each a vector
  // in a node of its own: the vector is fetched well ahead of its turn, and
  // its rows once it has come.
  constexpr std::size_t kNodeAhead = 16;
  constexpr std::size_t kRowsAhead = 8;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (r + kNodeAhead < rules.size() && rules[r + kNodeAhead] != nullptr) {
      __builtin_prefetch(rules[r + kNodeAhead]);
    }
    if (r + kRowsAhead < rules.size() && rules[r + kRowsAhead] != nullptr &&
        !rules[r + kRowsAhead]->empty()) {
      __builtin_prefetch(rules[r + kRowsAhead]->data());
    }
    // A null rule never holds and reads nothing.
    if (rules[r] == nullptr) {
      ruleFacts[r].never = true;
      continue;
    }
    ruleRows[r] = RuleRows{rules[r]->data(),
                           static_cast<uint32_t>(rules[r]->size()), true};
    AddFacts(*rules[r], ruleFacts[r]);
  }
  FileEntries();
  BuildScreens();
}

uint8_t EntryIndex::AddScreenTests(const Facts& facts, bool& whole) {
  // Dropping a test only weakens the condition, which stays necessary.
  uint8_t count = 0;
  for (uint32_t t = 0; t < facts.testCount; ++t) {
    const Test& test = tests[facts.firstTest + t];
    if (count == UINT8_MAX || test.source >= kNoSource ||
        (test.alternative >= 0 && test.alternative >= kNoSource)) {
      whole = false;
      continue;
    }
    screenTests.push_back(ScreenTest{
        test.list, static_cast<uint16_t>(test.source),
        test.alternative < 0 ? kNoSource
                             : static_cast<uint16_t>(test.alternative),
        test.cover});
    ++count;
  }
  return count;
}

uint32_t EntryIndex::ServiceLineNumber(
    const std::string& text,
    std::unordered_map<std::string_view, uint32_t>& numbers) {
  const auto [at, added] =
      numbers.try_emplace(text, static_cast<uint32_t>(serviceLines.size()));
  if (added) {
    serviceLines.push_back(
        ServiceLine{text, codes == nullptr ? nullptr : codes->Find(text)});
  }
  return at->second;
}

void EntryIndex::BuildScreens() {
  screens.clear();
  screens.reserve(entries.size());
  screenTests.clear();
  serviceLines.clear();
  // Keyed by the entries' own texts, which outlive the building.
  std::unordered_map<std::string_view, uint32_t> serviceLineNumbers;
  for (const Entry& entry : entries) {
    const Facts& gate = ruleFacts[entry.gateRule];
    const Facts& rule = ruleFacts[entry.rule];
    Screen screen{
        entry.gateRule,
        entry.rule,
        entry.groupNumber,
        entry.nextKey,
        ServiceLineNumber(entry.entry->serviceLine, serviceLineNumbers),
        static_cast<uint32_t>(screenTests.size()),
        0,
        0,
        0};
    bool gateWhole = true;
    bool ruleWhole = true;
    screen.gateTests = AddScreenTests(gate, gateWhole);
    screen.ruleTests = AddScreenTests(rule, ruleWhole);
    if (gate.never) screen.flags |= kGateNever;
    if (rule.never) screen.flags |= kRuleNever;
    if (gate.exact && gateWhole) screen.flags |= kGateExact;
    if (rule.exact && ruleWhole) screen.flags |= kRuleExact;
    screens.push_back(screen);
  }
}

EntryIndex::Named* EntryIndex::NamedFor(const std::string& name, int32_t slot) {
  // Rows share a few names: a row's item number finds its name's number
  // without hashing the name again.
  int32_t number = NameIndex::kAbsent;
  if (slot >= 0) {
    const auto at = static_cast<std::size_t>(slot);
    if (at >= slotNames.size()) slotNames.resize(at + 1, kUnnumbered);
    if (slotNames[at] == kUnnumbered) slotNames[at] = names.Add(name);
    number = slotNames[at];
  } else {
    number = names.Add(name);
  }
  if (number == NameIndex::kAbsent) return nullptr;
  if (static_cast<std::size_t>(number) >= named.size()) {
    named.resize(static_cast<std::size_t>(number) + 1);
  }
  return &named[static_cast<std::size_t>(number)];
}

int32_t EntryIndex::SourceOf(const std::string& name, bool single,
                             int32_t slot) {
  // A name past the name index's capacity cannot be looked up in an
  // episode, so nothing is told by its codes.
  Named* of = NamedFor(name, slot);
  if (of == nullptr) return -1;
  int32_t& source = single ? of->singleSource : of->multiSource;
  // The filing table has a place per source and list: past this size, an
  // odd file's many item names test nothing rather than take the memory.
  if (source < 0 && (sources.size() + 1) * listSlots > kMaxFilingPlaces) {
    return -1;
  }
  if (source < 0) {
    source = static_cast<int32_t>(sources.size());
    const bool serviceLine = !single && name == "ServiceLine";
    sources.push_back(
        Source{name, single, !single || name == "DGVP", serviceLine});
    if (serviceLine) {
      serviceLineSources.push_back(static_cast<uint32_t>(source));
    }
  }
  return source;
}

uint64_t EntryIndex::Report(const std::string& name, bool single,
                            int32_t slot) {
  Named* of = NamedFor(name, slot);
  // An item that cannot be looked up counts as lacking whatever the
  // episode has, as the overflow bit does.
  if (of == nullptr) {
    allReporting |= kOverflowBit;
    return kOverflowBit;
  }
  uint64_t& mask = single ? of->singleMask : of->multiMask;
  if (mask == 0) {
    mask = uint64_t{1} << std::min(reportingCount, kReportingBits - 1);
    ++reportingCount;
    allReporting |= mask;
    // The overflow bit stays lacking whatever the episode has.
    if (mask != kOverflowBit) {
      (single ? of->singleReporting : of->multiReporting) |= mask;
    }
  }
  return mask;
}

bool EntryIndex::AddTest(const std::string& name, bool single,
                         const RuleDefinition& row, uint16_t cover) {
  // A row without a usable list number tells nothing.
  if (row.list == nullptr || row.listSlot < 0 ||
      static_cast<std::size_t>(row.listSlot) >= listSlots) {
    return false;
  }
  const int32_t source =
      SourceOf(name, single, &name == &row.dataItem ? row.itemSlot : -1);
  if (source < 0) return false;
  Test test{static_cast<uint32_t>(source), -1,
            static_cast<uint32_t>(row.listSlot), row.list->size(), cover};
  // The all-of row holds on the item or on its earlier coding.
  if (row.type == RuleType::AllDataItemInList && !single) {
    test.alternative = SourceOf(EarlierCodingOf(row.dataItem), false, -1);
    if (test.alternative < 0) return false;
  }
  tests.push_back(test);
  return true;
}

namespace {

// A membership row over positions from the first to `last` decides by its
// list test alone for items of at most that many values.
uint16_t RangeCover(const RuleDefinition& row) {
  if (row.firstPosition > 1 || row.lastPosition < 1) return 0;
  return static_cast<uint16_t>(std::min<int32_t>(row.lastPosition, UINT16_MAX));
}

}  // namespace

FieldKind EntryIndex::KindOf(const RuleDefinition& row) {
  // Rows share a few names; their kinds are looked up once per name.
  if (row.itemSlot < 0) return FieldCatalogue::KindOf(row.dataItem);
  const auto slot = static_cast<std::size_t>(row.itemSlot);
  if (slot >= slotKinds.size()) slotKinds.resize(slot + 1, -1);
  if (slotKinds[slot] < 0) {
    slotKinds[slot] = static_cast<int8_t>(FieldCatalogue::KindOf(row.dataItem));
  }
  return static_cast<FieldKind>(slotKinds[slot]);
}

// The conditions below follow the row types' definitions in the evaluator:
// each is implied by the row holding, never more.
void EntryIndex::AddFacts(const Rule& rule, Facts& facts) {
  facts.firstTest = static_cast<uint32_t>(tests.size());
  facts.firstPoint = static_cast<uint32_t>(reportPoints.size());
  for (const RuleDefinition& row : rule) {
    const std::size_t testsBefore = tests.size();
    const RowFacts found = AddRowTests(row, facts);
    if (!found.decided) facts.exact = false;
    // A row after one whose test fails is never reached, so it reports
    // only when that test passes.
    if (facts.guard < 0) {
      facts.reporting |= found.reporting;
    } else if (found.reporting != 0) {
      facts.guardedReporting |= found.reporting;
      reportPoints.push_back(
          ReportPoint{static_cast<uint32_t>(testsBefore) - facts.firstTest,
                      found.reporting});
    }
    if (facts.guard < 0 && tests.size() > testsBefore) {
      facts.guard = static_cast<int32_t>(testsBefore);
    }
  }
  facts.testCount = static_cast<uint32_t>(tests.size()) - facts.firstTest;
  facts.pointCount =
      static_cast<uint32_t>(reportPoints.size()) - facts.firstPoint;
}

EntryIndex::RowFacts EntryIndex::AddRowTests(const RuleDefinition& row,
                                             Facts& facts) {
  const FieldKind kind = KindOf(row);
  const bool readsItsItem = row.type != RuleType::DGVPInList &&
                            row.type != RuleType::NestedDGVPInList &&
                            row.type != RuleType::True;
  if (readsItsItem && row.dataItem == "ServiceLine") readsServiceLine = true;
  RowFacts found;
  switch (row.type) {
    case RuleType::DataItemInList:
    case RuleType::AllDataItemInList:
      if (kind == FieldKind::Single) {
        // Reported when absent; listed when it holds.
        found.reporting |= Report(row.dataItem, true, row.itemSlot);
        found.decided = AddTest(row.dataItem, true, row, UINT16_MAX);
      } else if (kind == FieldKind::Multi) {
        const uint16_t cover = RangeCover(row);
        found.decided = AddTest(row.dataItem, false, row, cover) && cover > 0;
      } else {
        facts.never = true;
      }
      break;
    case RuleType::DGVPInList:
      found.reporting |= Report("DGVP", true, -1);
      found.decided = AddTest("DGVP", true, row, UINT16_MAX);
      break;
    case RuleType::NestedDGVPInList:
      found.reporting |=
          Report("DGVP", true, -1) | Report("Procedure", false, -1);
      // Beyond level 1 only from a listed "DGVP" of level 1.
      if (row.threshold > 0) AddTest("DGVP", true, row, 0);
      break;
    case RuleType::NestedDataItemInList:
    case RuleType::SumListValues:
    case RuleType::SumDistinctValues:
      // No listed value reaches no level and sums to 0, short of any
      // positive threshold. These read the multi-valued item whatever the
      // catalogue says.
      if (row.threshold > 0) AddTest(row.dataItem, false, row, 0);
      break;
    case RuleType::RelDataItemInList:
    case RuleType::NextDataItemInList:
      if (kind != FieldKind::Multi) {
        facts.never = true;
      } else {
        AddTest(row.dataItem, false, row, 0);
      }
      break;
    case RuleType::True:
      found.decided = true;
      break;
  }
  return found;
}

std::pair<int, std::size_t> EntryIndex::Rank(const Test& test) const {
  const Source& source = sources[test.source];
  return std::make_pair(source.serviceLine ? 2
                        : source.telling   ? 0
                                           : 1,
                        test.listSize);
}

const EntryIndex::Test* EntryIndex::MostTelling(uint32_t first, uint32_t count,
                                                const Test* best) const {
  for (uint32_t t = first; t < first + count; ++t) {
    const Test& test = tests[t];
    if (best == nullptr || Rank(test) < Rank(*best)) best = &test;
  }
  return best;
}

const EntryIndex::Test* EntryIndex::FilingTest(const Entry& entry) const {
  const Facts& gate = ruleFacts[entry.gateRule];
  const Facts& rule = ruleFacts[entry.rule];
  return MostTelling(rule.firstTest, rule.testCount,
                     MostTelling(gate.firstTest, gate.testCount, nullptr));
}

EntryIndex::Filed EntryIndex::WithTests(uint32_t number, const Test* filing,
                                        const TestRange* ranges,
                                        std::size_t rangeCount) const {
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

EntryIndex::Filed EntryIndex::FiledWithTests(uint32_t number,
                                             const Test* filing,
                                             bool gateOnly) const {
  const Entry& entry = entries[number];
  const Facts& gate = ruleFacts[entry.gateRule];
  const Facts& rule = ruleFacts[entry.rule];
  const TestRange ranges[] = {{gate.firstTest, gate.testCount},
                              {rule.firstTest, rule.testCount}};
  return WithTests(number, filing, ranges, gateOnly ? 1 : 2);
}

uint32_t EntryIndex::GuardTests(const Facts& facts) const {
  return reportPoints[facts.firstPoint].testsBefore;
}

const EntryIndex::Test* EntryIndex::GuardOf(const Facts& facts) const {
  // Every test before the first row that reports past a test must pass for
  // any such row to be reached: the most telling of them files the entry.
  return MostTelling(facts.firstTest, GuardTests(facts), nullptr);
}

EntryIndex::Filed EntryIndex::GuardedWithTests(uint32_t number, bool fromRule,
                                               const Test* guard) const {
  const Entry& entry = entries[number];
  const Facts& gate = ruleFacts[entry.gateRule];
  const Facts& rule = ruleFacts[entry.rule];
  // The rule is evaluated only under a gate that holds.
  const TestRange ranges[] = {
      fromRule ? TestRange{gate.firstTest, gate.testCount}
               : TestRange{gate.firstTest, GuardTests(gate)},
      fromRule ? TestRange{rule.firstTest, GuardTests(rule)} : TestRange{0, 0}};
  return WithTests(number, guard, ranges, 2);
}

void EntryIndex::FileEntries() {
  Filings filings;
  filings.tests.assign(entries.size(), nullptr);
  always.clear();
  for (std::size_t e = 0; e < entries.size(); ++e) {
    CollectFilings(static_cast<uint32_t>(e), filings);
  }
  std::vector<uint32_t> filedEntries;
  Gather(filings.byList, sources.size() * listSlots, filedOffsets,
         filedEntries);
  filed.clear();
  filed.reserve(filedEntries.size());
  for (uint32_t number : filedEntries) {
    filed.push_back(FiledWithTests(number, filings.tests[number], false));
  }
  std::vector<uint32_t> reportedEntries;
  Gather(filings.byReporting, kReportingBits, reportedOffsets, reportedEntries);
  reported.clear();
  reported.reserve(reportedEntries.size());
  for (uint32_t value : reportedEntries) reported.push_back(Reporter(value));
  FileGuarded(filings.byGuard);
  MarkFilingLists();
}

void EntryIndex::CollectFilings(uint32_t number, Filings& filings) {
  const Entry& entry = entries[number];
  const Facts& gate = ruleFacts[entry.gateRule];
  const Facts& rule = ruleFacts[entry.rule];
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
    always.push_back(number);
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

void EntryIndex::FileGuarded(const std::vector<GuardedEntry>& byGuard) {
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
  guardOffsets.assign(places + 1, 0);
  guarded.clear();
  for (std::size_t at = 0; at < places; ++at) {
    for (uint32_t k = ends[at]; k < ends[at + 1]; ++k) {
      const GuardedEntry& entry = *placed[k];
      const uint64_t bit = uint64_t{1} << entry.bit;
      if (k > ends[at] && placed[k - 1]->entry == entry.entry &&
          placed[k - 1]->fromRule == entry.fromRule) {
        guarded.back().bits |= bit;
        continue;
      }
      guarded.push_back(GuardedRecord{
          GuardedWithTests(entry.entry, entry.fromRule, entry.guard), bit});
    }
    guardOffsets[at + 1] = static_cast<uint32_t>(guarded.size());
  }
}

void EntryIndex::MarkFilingLists() {
  const std::size_t places = sources.size() * listSlots;
  filingLists.assign(sources.size() * listWords, 0);
  for (std::size_t at = 0; at < places; ++at) {
    if (filedOffsets[at] != filedOffsets[at + 1] ||
        guardOffsets[at] != guardOffsets[at + 1]) {
      const std::size_t source = at / listSlots;
      SetBit(filingLists.data() + source * listWords,
             static_cast<uint32_t>(at % listSlots));
    }
  }
}

EntryIndex::Filed EntryIndex::Reporter(uint32_t value) const {
  const uint32_t number = value >> 1;
  if ((value & 1) == 0) {
    Filed record;
    record.entry = number;
    return record;
  }
  return FiledWithTests(number, nullptr, true);
}

bool EntryIndex::ReportsWhenLacking(const Lookup& lookup, uint32_t rule) const {
  const Facts& facts = ruleFacts[rule];
  if ((facts.reporting & lookup.missing) != 0) return true;
  if ((facts.guardedReporting & lookup.missing) == 0) return false;
  // A row is reached only when every row before it holds, so only when
  // all their tests pass: most rules that read a lacking item stop at an
  // earlier row that the episode's codes already fail.
  const Test* test = tests.data() + facts.firstTest;
  const Test* passedTo = test;
  for (const ReportPoint *point = reportPoints.data() + facts.firstPoint,
                         *end = point + facts.pointCount;
       point != end; ++point) {
    if ((point->bits & lookup.missing) == 0) continue;
    for (const Test* reached = test + point->testsBefore; passedTo < reached;
         ++passedTo) {
      if (!Passes(lookup, *passedTo)) return false;
    }
    return true;
  }
  return false;
}

void EntryIndex::MarkLists(const CodeMemberships* memberships,
                           uint64_t* bits) const {
  if (memberships != nullptr) memberships->MarkListSlots(bits, listSlots);
}

uint64_t* EntryIndex::BitsOf(Lookup& lookup, uint32_t source) const {
  uint64_t*& bits = lookup.sourceBits[source];
  if (bits == nullptr) {
    bits = lookup.bits + source * listWords;
    std::fill(bits, bits + listWords, 0);
  }
  return bits;
}

void EntryIndex::Look(const GroupingRecord& episode, Lookup& lookup) const {
  lookup.sourceBits.assign(sources.size(), nullptr);
  lookup.bits = static_cast<uint64_t*>(lookup.resource->allocate(
      std::max<std::size_t>(sources.size() * listWords, 1) * sizeof(uint64_t),
      alignof(uint64_t)));
  lookup.counts.assign(sources.size(), 0);
  uint64_t present = 0;
  auto code = [this](const std::string& text) {
    return codes == nullptr ? nullptr : codes->Find(text);
  };
  // An episode has a dozen or so items and the index reads most of them:
  // one pass over the items beats a look-up per source.
  auto namedOf = [this](const std::string& name) -> const Named* {
    const int32_t number = names.Find(name);
    return number == NameIndex::kAbsent
               ? nullptr
               : &named[static_cast<std::size_t>(number)];
  };
  episode.items.single.ForEach([&](const auto& item) {
    const Named* of = namedOf(item.first);
    if (of == nullptr) return;
    present |= of->singleReporting;
    if (of->singleSource >= 0) {
      const auto source = static_cast<uint32_t>(of->singleSource);
      MarkLists(code(item.second), BitsOf(lookup, source));
      lookup.counts[source] = 1;
    }
  });
  episode.items.multi.ForEach([&](const auto& item) {
    const Named* of = namedOf(item.first);
    if (of == nullptr) return;
    present |= of->multiReporting;
    if (of->multiSource >= 0) {
      const auto source = static_cast<uint32_t>(of->multiSource);
      uint64_t* bits = BitsOf(lookup, source);
      for (const std::string& value : item.second) {
        MarkLists(code(value), bits);
      }
      lookup.counts[source] = static_cast<uint32_t>(
          std::min<std::size_t>(item.second.size(), UINT32_MAX));
    }
  });
  lookup.missing = allReporting & ~present;
}

void EntryIndex::MarkFiled(const Lookup& lookup, uint32_t source,
                           std::size_t list, std::size_t first,
                           std::pmr::vector<uint32_t>& candidates) const {
  const std::size_t at = source * listSlots + list;
  const Filed* from = filed.data() + filedOffsets[at];
  const Filed* to = filed.data() + filedOffsets[at + 1];
  // Ascending, so the entries before `first` are passed at once.
  if (first > 0) {
    from = std::lower_bound(from, to, first,
                            [](const Filed& record, std::size_t number) {
                              return record.entry < number;
                            });
  }
  for (; from != to; ++from) {
    if (OthersPass(lookup, *from)) candidates.push_back(from->entry);
  }
}

void EntryIndex::MarkGuarded(const Lookup& lookup, uint32_t source,
                             std::size_t list, std::size_t first,
                             std::pmr::vector<uint32_t>& candidates) const {
  const std::size_t at = source * listSlots + list;
  for (uint32_t k = guardOffsets[at]; k < guardOffsets[at + 1]; ++k) {
    const GuardedRecord& record = guarded[k];
    if ((record.bits & lookup.missing) != 0 && record.filed.entry >= first &&
        OthersPass(lookup, record.filed)) {
      candidates.push_back(record.filed.entry);
    }
  }
}

void EntryIndex::MarkCandidates(const Lookup& lookup,
                                std::pmr::vector<uint32_t>& candidates) const {
  candidates.insert(candidates.end(), always.begin(), always.end());
  // The places the episode's lists file entries under, found first so that
  // their records, scattered over the index, are fetched all at once.
  struct Place {
    uint32_t source;
    uint32_t list;
  };
  constexpr std::size_t kPlaces = 256;
  Place places[kPlaces];
  std::size_t count = 0;
  auto mark = [&](const Place& place) {
    MarkFiled(lookup, place.source, place.list, 0, candidates);
    if (lookup.missing != 0) {
      MarkGuarded(lookup, place.source, place.list, 0, candidates);
    }
  };
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const uint64_t* bits = lookup.sourceBits[s];
    if (bits == nullptr) continue;
    const uint64_t* filing = filingLists.data() + s * listWords;
    for (std::size_t w = 0; w < listWords; ++w) {
      for (uint64_t word = bits[w] & filing[w]; word != 0; word &= word - 1) {
        const Place place{
            static_cast<uint32_t>(s),
            static_cast<uint32_t>(
                w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)))};
        if (count == kPlaces) {
          mark(place);
          continue;
        }
        const std::size_t at = place.source * listSlots + place.list;
        __builtin_prefetch(filed.data() + filedOffsets[at]);
        if (lookup.missing != 0) {
          __builtin_prefetch(guarded.data() + guardOffsets[at]);
        }
        places[count++] = place;
      }
    }
  }
  for (std::size_t k = 0; k < count; ++k) mark(places[k]);
  for (uint64_t missing = lookup.missing; missing != 0;
       missing &= missing - 1) {
    const auto bit = static_cast<std::size_t>(__builtin_ctzll(missing));
    for (uint32_t k = reportedOffsets[bit]; k < reportedOffsets[bit + 1]; ++k) {
      if (OthersPass(lookup, reported[k]))
        candidates.push_back(reported[k].entry);
    }
  }
}

void EntryIndex::FindCandidates(const GroupingRecord& episode, Lookup& lookup,
                                std::pmr::vector<uint32_t>& candidates) const {
  Look(episode, lookup);
  candidates.reserve(64);
  MarkCandidates(lookup, candidates);
  // The candidates' screens lie scattered over the index: fetched all at
  // once, their misses overlap rather than follow one another.
  for (const uint32_t at : candidates) PrefetchScreen(at);
  std::sort(candidates.begin(), candidates.end());
  for (const uint32_t at : candidates) PrefetchTests(at);
}

void EntryIndex::AddServiceLine(uint32_t serviceLine, Lookup& lookup,
                                std::size_t first,
                                std::pmr::vector<uint32_t>& candidates) const {
  if (serviceLineSources.empty() || codes == nullptr) return;
  const CodeMemberships* memberships = serviceLines[serviceLine].memberships;
  for (uint32_t source : serviceLineSources) {
    // Present now, even when no list holds the code.
    uint64_t* bits = BitsOf(lookup, source);
    if (lookup.counts[source] < UINT32_MAX) ++lookup.counts[source];
    if (memberships == nullptr) continue;
    for (const CodeMemberships::Entry& entry : memberships->lists()) {
      if (entry.listSlot < 0 ||
          static_cast<std::size_t>(entry.listSlot) >= listSlots) {
        continue;
      }
      const auto list = static_cast<uint32_t>(entry.listSlot);
      if ((bits[list / 64] >> (list % 64)) & 1) continue;
      SetBit(bits, list);
      MarkFiled(lookup, source, list, first, candidates);
      // Rows past a test on this list are now reached: what they report.
      if (lookup.missing != 0) {
        MarkGuarded(lookup, source, list, first, candidates);
      }
    }
  }
}

}  // namespace orvane
