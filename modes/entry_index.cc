#include "modes/entry_index.h"

#include <algorithm>
#include <utility>

#include "records/field_catalogue.h"
#include "rules/code_to_group_lookup.h"

namespace orvane {
namespace {

void SetBit(uint64_t* bits, uint32_t bit) {
  bits[bit / 64] |= uint64_t{1} << (bit % 64);
}

// Fills `offsets` and `values` so that the values of key k are
// values[offsets[k] .. offsets[k + 1]), ascending, from (key, value) pairs.
void Gather(std::vector<std::pair<uint32_t, uint32_t>>& pairs,
            std::size_t keys, std::vector<uint32_t>& offsets,
            std::vector<uint32_t>& values) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  offsets.assign(keys + 1, 0);
  values.clear();
  values.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    ++offsets[key + 1];
    values.push_back(value);
  }
  for (std::size_t k = 1; k < offsets.size(); ++k) offsets[k] += offsets[k - 1];
}

}  // namespace

void EntryIndex::Clear() {
  evaluator = nullptr;
  rules.clear();
  entries.clear();
  ruleFacts.clear();
  tests.clear();
  sources.clear();
  reportingItems.clear();
  readsServiceLine = false;
  listSlots = 0;
  filedOffsets.clear();
  filed.clear();
  always.clear();
  reportedOffsets.clear();
  reported.clear();
}

uint32_t EntryIndex::AddRule(const Rule* rule) {
  rules.push_back(rule);
  return static_cast<uint32_t>(rules.size() - 1);
}

void EntryIndex::Finish(const RuleEvaluator& ruleEvaluator) {
  evaluator = &ruleEvaluator;
  listSlots = ruleEvaluator.ListSlots();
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
}

uint32_t EntryIndex::SourceOf(const std::string& name, int32_t itemSlot,
                              bool single) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].single == single && sources[i].name == name) {
      return static_cast<uint32_t>(i);
    }
  }
  sources.push_back(Source{name, itemSlot, single});
  return static_cast<uint32_t>(sources.size() - 1);
}

void EntryIndex::Report(Facts& facts, const std::string& name,
                        int32_t itemSlot, bool single) {
  std::size_t bit = 0;
  while (bit < reportingItems.size() &&
         !(reportingItems[bit].single == single &&
           reportingItems[bit].name == name)) {
    ++bit;
  }
  if (bit == reportingItems.size()) {
    reportingItems.push_back(Reporting{name, itemSlot, single});
  }
  facts.reporting |= uint64_t{1} << std::min(bit, kReportingBits - 1);
}

void EntryIndex::AddTest(const std::string& name,
                         int32_t itemSlot, bool single,
                         const RuleDefinition& row) {
  // A row without a usable list number tells nothing.
  if (row.list == nullptr || row.listSlot < 0 ||
      static_cast<std::size_t>(row.listSlot) >= listSlots) {
    return;
  }
  Test test{SourceOf(name, itemSlot, single), -1,
            static_cast<uint32_t>(row.listSlot), row.list->size()};
  // The all-of row holds on the item or on its earlier coding.
  if (row.type == RuleType::AllDataItemInList && !single) {
    test.alternative =
        static_cast<int32_t>(SourceOf(row.dataItem + "Old", -1, false));
  }
  tests.push_back(test);
}

// The conditions below follow the row types' definitions in the evaluator:
// each is implied by the row holding, never more.
void EntryIndex::AddFacts(const Rule& rule, Facts& facts) {
  facts.firstTest = static_cast<uint32_t>(tests.size());
  for (const RuleDefinition& row : rule) {
    const FieldKind kind = FieldCatalogue::KindOf(row.dataItem);
    const bool readsItsItem = row.type != RuleType::DGVPInList &&
                              row.type != RuleType::NestedDGVPInList &&
                              row.type != RuleType::True;
    if (readsItsItem && row.dataItem == "ServiceLine") readsServiceLine = true;
    switch (row.type) {
      case RuleType::DataItemInList:
      case RuleType::AllDataItemInList:
        if (kind == FieldKind::Single) {
          // Reported when absent; listed when it holds.
          Report(facts, row.dataItem, row.itemSlot, true);
          AddTest(row.dataItem, row.itemSlot, true, row);
        } else if (kind == FieldKind::Multi) {
          AddTest(row.dataItem, row.itemSlot, false, row);
        } else {
          facts.never = true;
        }
        break;
      case RuleType::DGVPInList:
        Report(facts, "DGVP", -1, true);
        AddTest("DGVP", -1, true, row);
        break;
      case RuleType::NestedDGVPInList:
        Report(facts, "DGVP", -1, true);
        Report(facts, "Procedure", -1, false);
        // Beyond level 1 only from a listed "DGVP" of level 1.
        if (row.threshold > 0) AddTest("DGVP", -1, true, row);
        break;
      case RuleType::NestedDataItemInList:
      case RuleType::SumListValues:
      case RuleType::SumDistinctValues:
        // No listed value reaches no level and sums to 0, short of any
        // positive threshold. These read the multi-valued item whatever
        // the catalogue says.
        if (row.threshold > 0) {
          AddTest(row.dataItem, row.itemSlot, false, row);
        }
        break;
      case RuleType::RelDataItemInList:
      case RuleType::NextDataItemInList:
        if (kind != FieldKind::Multi) {
          facts.never = true;
        } else {
          AddTest(row.dataItem, row.itemSlot, false, row);
        }
        break;
      case RuleType::True:
        break;
    }
  }
  facts.testCount = static_cast<uint32_t>(tests.size()) - facts.firstTest;
}

const EntryIndex::Test* EntryIndex::FilingTest(const Entry& entry) const {
  // Codes of multi-valued items and "DGVP" single out few entries; of the
  // rest, the smallest list does.
  const Test* best = nullptr;
  auto rank = [this](const Test& test) {
    const Source& source = sources[test.source];
    const bool telling = !source.single || source.name == "DGVP";
    return std::make_pair(telling ? 0 : 1, test.listSize);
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

void EntryIndex::FileEntries() {
  std::vector<std::pair<uint32_t, uint32_t>> byList;
  std::vector<std::pair<uint32_t, uint32_t>> byReporting;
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
    // Only a lacking reporting item can make such an entry worth a look.
    if (gate.never || rule.never) continue;
    const Test* test = FilingTest(entry);
    if (test == nullptr) {
      always.push_back(number);
      continue;
    }
    for (int64_t source : {int64_t{test->source}, int64_t{test->alternative}}) {
      if (source < 0) continue;
      byList.emplace_back(
          static_cast<uint32_t>(static_cast<std::size_t>(source) * listSlots +
                                test->list),
          number);
    }
  }
  Gather(byList, sources.size() * listSlots, filedOffsets, filed);
  Gather(byReporting, kReportingBits, reportedOffsets, reported);
}

void EntryIndex::Look(EvaluationScratch& scratch, Lookup& lookup) const {
  lookup.sourceBits.assign(sources.size(), nullptr);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Source& source = sources[i];
    lookup.sourceBits[i] =
        source.single
            ? evaluator->SingleListBitsOf(scratch, source.name, source.itemSlot)
            : evaluator->ListBitsOf(scratch, source.name, source.itemSlot);
  }
  lookup.missing = 0;
  for (std::size_t i = 0; i < reportingItems.size(); ++i) {
    const Reporting& item = reportingItems[i];
    const bool present =
        item.single
            ? evaluator->SingleValueOf(scratch, item.name, item.itemSlot) !=
                  nullptr
            : evaluator->MultiValuesOf(scratch, item.name, item.itemSlot) !=
                  nullptr;
    if (!present) {
      lookup.missing |= uint64_t{1} << std::min(i, kReportingBits - 1);
    }
  }
}

bool EntryIndex::Passes(const Lookup& lookup, const Test& test) const {
  auto listed = [&](std::size_t source) {
    const uint64_t* bits = lookup.sourceBits[source];
    return bits != nullptr && ((bits[test.list / 64] >> (test.list % 64)) & 1);
  };
  return listed(test.source) ||
         (test.alternative >= 0 &&
          listed(static_cast<std::size_t>(test.alternative)));
}

bool EntryIndex::MayHold(const Lookup& lookup, const Facts& facts) const {
  if (facts.never) return false;
  for (uint32_t t = 0; t < facts.testCount; ++t) {
    if (!Passes(lookup, tests[facts.firstTest + t])) return false;
  }
  return true;
}

void EntryIndex::MarkCandidates(const Lookup& lookup, std::size_t first,
                                uint64_t* candidates) const {
  auto mark = [&](const uint32_t* from, const uint32_t* to) {
    // Ascending, so the entries before `first` are skipped at once.
    from = std::lower_bound(from, to, static_cast<uint32_t>(first));
    for (; from != to; ++from) SetBit(candidates, *from);
  };
  mark(always.data(), always.data() + always.size());
  const std::size_t words = (listSlots + 63) / 64;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const uint64_t* bits = lookup.sourceBits[s];
    if (bits == nullptr) continue;
    for (std::size_t w = 0; w < words; ++w) {
      for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
        const std::size_t at =
            s * listSlots + w * 64 +
            static_cast<std::size_t>(__builtin_ctzll(word));
        mark(filed.data() + filedOffsets[at],
             filed.data() + filedOffsets[at + 1]);
      }
    }
  }
  for (uint64_t missing = lookup.missing; missing != 0;
       missing &= missing - 1) {
    const auto bit = static_cast<std::size_t>(__builtin_ctzll(missing));
    mark(reported.data() + reportedOffsets[bit],
         reported.data() + reportedOffsets[bit + 1]);
  }
}

}  // namespace orvane
