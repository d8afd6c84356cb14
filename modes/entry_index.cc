#include "modes/entry_index.h"

#include <algorithm>
#include <utility>

#include "records/field_catalogue.h"
#include "records/grouping_record.h"
#include "referencedata/code_index.h"
#include "rules/code_to_group_lookup.h"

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
  entries.clear();
  ruleFacts.clear();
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
  guarded.clear();
  guardRuns.clear();
  guardRunOffsets.clear();
}

uint32_t EntryIndex::AddRule(const Rule* rule) {
  rules.push_back(rule);
  return static_cast<uint32_t>(rules.size() - 1);
}

void EntryIndex::Finish(const RuleEvaluator& ruleEvaluator) {
  slotKinds.clear();
  codes = ruleEvaluator.Index();
  listSlots = codes == nullptr ? 0 : ruleEvaluator.ListSlots();
  listWords = (listSlots + 63) / 64;
  ruleFacts.assign(rules.size(), Facts());
  for (std::size_t r = 0; r < rules.size(); ++r) {
    // A null rule never holds and reads nothing.
    if (rules[r] == nullptr) {
      ruleFacts[r].never = true;
      continue;
    }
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

void EntryIndex::BuildScreens() {
  screens.clear();
  screens.reserve(entries.size());
  screenTests.clear();
  for (const Entry& entry : entries) {
    const Facts& gate = ruleFacts[entry.gateRule];
    const Facts& rule = ruleFacts[entry.rule];
    Screen screen{entry.gateRule, entry.rule, entry.groupNumber,
                  entry.nextKey, static_cast<uint32_t>(screenTests.size()),
                  0, 0, 0};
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

EntryIndex::Named* EntryIndex::NamedFor(const std::string& name) {
  const int32_t number = names.Add(name);
  if (number == NameIndex::kAbsent) return nullptr;
  if (static_cast<std::size_t>(number) >= named.size()) {
    named.resize(static_cast<std::size_t>(number) + 1);
  }
  return &named[static_cast<std::size_t>(number)];
}

int32_t EntryIndex::SourceOf(const std::string& name, bool single) {
  // A name past the name index's capacity cannot be looked up in an
  // episode, so nothing is told by its codes.
  Named* of = NamedFor(name);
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

uint64_t EntryIndex::Report(const std::string& name, bool single) {
  Named* of = NamedFor(name);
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
  const int32_t source = SourceOf(name, single);
  if (source < 0) return false;
  Test test{static_cast<uint32_t>(source), -1,
            static_cast<uint32_t>(row.listSlot), row.list->size(), cover};
  // The all-of row holds on the item or on its earlier coding.
  if (row.type == RuleType::AllDataItemInList && !single) {
    test.alternative = SourceOf(row.dataItem + "Old", false);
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
    slotKinds[slot] =
        static_cast<int8_t>(FieldCatalogue::KindOf(row.dataItem));
  }
  return static_cast<FieldKind>(slotKinds[slot]);
}

// The conditions below follow the row types' definitions in the evaluator:
// each is implied by the row holding, never more.
void EntryIndex::AddFacts(const Rule& rule, Facts& facts) {
  facts.firstTest = static_cast<uint32_t>(tests.size());
  for (const RuleDefinition& row : rule) {
    const FieldKind kind = KindOf(row);
    const bool readsItsItem = row.type != RuleType::DGVPInList &&
                              row.type != RuleType::NestedDGVPInList &&
                              row.type != RuleType::True;
    if (readsItsItem && row.dataItem == "ServiceLine") readsServiceLine = true;
    // Whether the row's test, when it has one, decides it.
    bool decided = false;
    // What the row reports when it finds an item absent.
    uint64_t reporting = 0;
    const std::size_t testsBefore = tests.size();
    switch (row.type) {
      case RuleType::DataItemInList:
      case RuleType::AllDataItemInList:
        if (kind == FieldKind::Single) {
          // Reported when absent; listed when it holds.
          reporting |= Report(row.dataItem, true);
          decided = AddTest(row.dataItem, true, row, UINT16_MAX);
        } else if (kind == FieldKind::Multi) {
          const uint16_t cover = RangeCover(row);
          decided = AddTest(row.dataItem, false, row, cover) && cover > 0;
        } else {
          facts.never = true;
        }
        break;
      case RuleType::DGVPInList:
        reporting |= Report("DGVP", true);
        decided = AddTest("DGVP", true, row, UINT16_MAX);
        break;
      case RuleType::NestedDGVPInList:
        reporting |= Report("DGVP", true) | Report("Procedure", false);
        // Beyond level 1 only from a listed "DGVP" of level 1.
        if (row.threshold > 0) AddTest("DGVP", true, row, 0);
        break;
      case RuleType::NestedDataItemInList:
      case RuleType::SumListValues:
      case RuleType::SumDistinctValues:
        // No listed value reaches no level and sums to 0, short of any
        // positive threshold. These read the multi-valued item whatever
        // the catalogue says.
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
        decided = true;
        break;
    }
    if (!decided) facts.exact = false;
    // A row after one whose test fails is never reached, so it reports
    // only when that test passes.
    if (facts.guard < 0) {
      facts.reporting |= reporting;
    } else {
      facts.guardedReporting |= reporting;
    }
    if (facts.guard < 0 && tests.size() > testsBefore) {
      facts.guard = static_cast<int32_t>(testsBefore);
    }
  }
  facts.testCount = static_cast<uint32_t>(tests.size()) - facts.firstTest;
}

const EntryIndex::Test* EntryIndex::FilingTest(const Entry& entry) const {
  // Codes of multi-valued items and "DGVP" single out few entries; of the
  // rest, the smallest list does.
  const Test* best = nullptr;
  auto rank = [this](const Test& test) {
    return std::make_pair(sources[test.source].telling ? 0 : 1,
                          test.listSize);
  };
  for (uint32_t rule : {entry.gateRule, entry.rule}) {
    const Facts& facts = ruleFacts[rule];
    for (uint32_t t = 0; t < facts.testCount; ++t) {
      const Test& test = tests[facts.firstTest + t];
      if (best == nullptr || rank(test) < rank(*best)) best = &test;
    }
  }
  return best;
}

EntryIndex::Filed EntryIndex::FiledWithTests(uint32_t number,
                                             const Test* filing) const {
  Filed record;
  record.entry = number;
  const Entry& entry = entries[number];
  // The two of smallest lists.
  const Test* first = nullptr;
  const Test* second = nullptr;
  for (uint32_t rule : {entry.gateRule, entry.rule}) {
    const Facts& facts = ruleFacts[rule];
    for (uint32_t t = 0; t < facts.testCount; ++t) {
      const Test& test = tests[facts.firstTest + t];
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

void EntryIndex::FileEntries() {
  std::vector<std::pair<uint32_t, uint32_t>> byList;
  std::vector<std::pair<uint32_t, uint32_t>> byReporting;
  std::vector<GuardedEntry> byGuard;
  // Entries filed under their guard alone, for what they may report, are
  // checked against no other test.
  std::vector<const Test*> filingTests(entries.size(), nullptr);
  always.clear();
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const Entry& entry = entries[e];
    const auto number = static_cast<uint32_t>(e);
    const Facts& gate = ruleFacts[entry.gateRule];
    const Facts& rule = ruleFacts[entry.rule];
    for (uint64_t bits = gate.reporting | rule.reporting; bits != 0;
         bits &= bits - 1) {
      byReporting.emplace_back(
          static_cast<uint32_t>(__builtin_ctzll(bits)), number);
    }
    auto file = [&](const Test& test) {
      for (int64_t source : {int64_t{test.source}, int64_t{test.alternative}}) {
        if (source < 0) continue;
        byList.emplace_back(
            static_cast<uint32_t>(static_cast<std::size_t>(source) *
                                      listSlots +
                                  test.list),
            number);
      }
    };
    // What reports only past a passing test is looked at when the item
    // is lacking and that test passes.
    for (const Facts* facts : {&gate, &rule}) {
      if (facts->guardedReporting == 0) continue;
      const Test& guard = tests[static_cast<std::size_t>(facts->guard)];
      for (uint64_t bits = facts->guardedReporting; bits != 0;
           bits &= bits - 1) {
        const auto bit = static_cast<uint32_t>(__builtin_ctzll(bits));
        for (int64_t source :
             {int64_t{guard.source}, int64_t{guard.alternative}}) {
          if (source < 0) continue;
          byGuard.push_back(GuardedEntry{bit, static_cast<uint32_t>(source),
                                         guard.list, number});
        }
      }
    }
    // Only a lacking reporting item can make such an entry worth a look.
    if (gate.never || rule.never) continue;
    const Test* test = FilingTest(entry);
    filingTests[e] = test;
    if (test == nullptr) {
      always.push_back(number);
      continue;
    }
    file(*test);
  }
  std::vector<uint32_t> filedEntries;
  Gather(byList, sources.size() * listSlots, filedOffsets, filedEntries);
  filed.clear();
  filed.reserve(filedEntries.size());
  for (uint32_t number : filedEntries) {
    filed.push_back(FiledWithTests(number, filingTests[number]));
  }
  Gather(byReporting, kReportingBits, reportedOffsets, reported);

  // Runs of one reporting bit and one guard list, in that order.
  // Entries come in ascending order, so ordering by the run alone keeps
  // each run's entries ascending; a key of one word sorts fastest.
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  keyed.reserve(byGuard.size());
  for (std::size_t i = 0; i < byGuard.size(); ++i) {
    const GuardedEntry& entry = byGuard[i];
    keyed.emplace_back((uint64_t{entry.bit} << 58) |
                           (uint64_t{entry.source} << 40) | entry.list,
                       static_cast<uint32_t>(i));
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<GuardedEntry> ordered;
  ordered.reserve(byGuard.size());
  for (const auto& [key, at] : keyed) ordered.push_back(byGuard[at]);
  byGuard = std::move(ordered);
  byGuard.erase(std::unique(byGuard.begin(), byGuard.end()), byGuard.end());
  guarded.clear();
  guardRuns.clear();
  guardRunOffsets.assign(kReportingBits + 1, 0);
  for (const GuardedEntry& entry : byGuard) {
    if (guardRuns.empty() || guardRuns.back().bit != entry.bit ||
        guardRuns.back().source != entry.source ||
        guardRuns.back().list != entry.list) {
      guardRuns.push_back(GuardRun{entry.bit, entry.source, entry.list,
                                   static_cast<uint32_t>(guarded.size()),
                                   0});
      ++guardRunOffsets[entry.bit + 1];
    }
    guarded.push_back(entry.entry);
    guardRuns.back().end = static_cast<uint32_t>(guarded.size());
  }
  for (std::size_t b = 1; b < guardRunOffsets.size(); ++b) {
    guardRunOffsets[b] += guardRunOffsets[b - 1];
  }
}

bool EntryIndex::ReportsWhenLacking(const Lookup& lookup,
                                    uint32_t rule) const {
  const Facts& facts = ruleFacts[rule];
  if ((facts.reporting & lookup.missing) != 0) return true;
  if ((facts.guardedReporting & lookup.missing) == 0) return false;
  const Test& guard = tests[static_cast<std::size_t>(facts.guard)];
  auto listed = [&](int32_t source) {
    if (source < 0) return false;
    const uint64_t* bits = lookup.sourceBits[static_cast<std::size_t>(source)];
    return bits != nullptr && ((bits[guard.list / 64] >> (guard.list % 64)) & 1);
  };
  return listed(static_cast<int32_t>(guard.source)) ||
         listed(guard.alternative);
}

void EntryIndex::MarkLists(const CodeMemberships* memberships,
                           uint64_t* bits) const {
  if (memberships == nullptr) return;
  for (const CodeMemberships::Entry& entry : memberships->lists()) {
    if (entry.listSlot >= 0 &&
        static_cast<std::size_t>(entry.listSlot) < listSlots) {
      SetBit(bits, static_cast<uint32_t>(entry.listSlot));
    }
  }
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
  episode.items.single.ForEach([&](const auto& item) {
    const int32_t number = names.Find(item.first);
    if (number == NameIndex::kAbsent) return;
    const Named& of = named[static_cast<std::size_t>(number)];
    present |= of.singleReporting;
    if (of.singleSource >= 0) {
      const auto source = static_cast<uint32_t>(of.singleSource);
      MarkLists(code(item.second), BitsOf(lookup, source));
      lookup.counts[source] = 1;
    }
  });
  episode.items.multi.ForEach([&](const auto& item) {
    const int32_t number = names.Find(item.first);
    if (number == NameIndex::kAbsent) return;
    const Named& of = named[static_cast<std::size_t>(number)];
    present |= of.multiReporting;
    if (of.multiSource >= 0) {
      const auto source = static_cast<uint32_t>(of.multiSource);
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
                           std::size_t list,
                           std::size_t first, std::pmr::vector<uint32_t>& candidates) const {
  const std::size_t at = source * listSlots + list;
  const Filed* from = filed.data() + filedOffsets[at];
  const Filed* to = filed.data() + filedOffsets[at + 1];
  // Ascending, so the entries before `first` are passed at once.
  if (first > 0) {
    from = std::lower_bound(
        from, to, first,
        [](const Filed& record, std::size_t number) {
          return record.entry < number;
        });
  }
  for (; from != to; ++from) {
    if ((from->source1 == kNoSource ||
         Listed(lookup, from->source1, from->list1)) &&
        (from->source2 == kNoSource ||
         Listed(lookup, from->source2, from->list2))) {
      candidates.push_back(from->entry);
    }
  }
}

void EntryIndex::MarkCandidates(const Lookup& lookup,
                                std::pmr::vector<uint32_t>& candidates) const {
  candidates.insert(candidates.end(), always.begin(), always.end());
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const uint64_t* bits = lookup.sourceBits[s];
    if (bits == nullptr) continue;
    for (std::size_t w = 0; w < listWords; ++w) {
      for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
        MarkFiled(lookup, static_cast<uint32_t>(s),
                  w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)), 0,
                  candidates);
      }
    }
  }
  for (uint64_t missing = lookup.missing; missing != 0;
       missing &= missing - 1) {
    const auto bit = static_cast<std::size_t>(__builtin_ctzll(missing));
    for (uint32_t k = reportedOffsets[bit]; k < reportedOffsets[bit + 1];
         ++k) {
      candidates.push_back(reported[k]);
    }
    for (uint32_t r = guardRunOffsets[bit]; r < guardRunOffsets[bit + 1];
         ++r) {
      const GuardRun& run = guardRuns[r];
      if (!Listed(lookup, run.source, run.list)) continue;
      for (uint32_t k = run.begin; k < run.end; ++k) {
        candidates.push_back(guarded[k]);
      }
    }
  }
}

void EntryIndex::AddServiceLine(const std::string& serviceLine,
                                Lookup& lookup, std::size_t first,
                                std::pmr::vector<uint32_t>& candidates) const {
  if (serviceLineSources.empty() || codes == nullptr) return;
  const CodeMemberships* memberships = codes->Find(serviceLine);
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
      for (uint64_t missing = lookup.missing; missing != 0;
           missing &= missing - 1) {
        const auto bit = static_cast<std::size_t>(__builtin_ctzll(missing));
        for (uint32_t r = guardRunOffsets[bit]; r < guardRunOffsets[bit + 1];
             ++r) {
          const GuardRun& run = guardRuns[r];
          if (run.source != source || run.list != list) continue;
          for (uint32_t k = run.begin; k < run.end; ++k) {
            if (guarded[k] >= first) candidates.push_back(guarded[k]);
          }
        }
      }
    }
  }
}

}  // namespace orvane
