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
  codes = nullptr;
  names.Clear();
  named.clear();
  allReporting = 0;
  rules.clear();
  entries.clear();
  ruleFacts.clear();
  tests.clear();
  sources.clear();
  serviceLineSources.clear();
  reportingItems.clear();
  readsServiceLine = false;
  listSlots = 0;
  listWords = 0;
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
  if (source < 0) {
    source = static_cast<int32_t>(sources.size());
    sources.push_back(Source{name, single});
    if (!single && name == "ServiceLine") {
      serviceLineSources.push_back(static_cast<uint32_t>(source));
    }
  }
  return source;
}

void EntryIndex::Report(Facts& facts, const std::string& name, bool single) {
  std::size_t bit = 0;
  while (bit < reportingItems.size() &&
         !(reportingItems[bit].single == single &&
           reportingItems[bit].name == name)) {
    ++bit;
  }
  if (bit == reportingItems.size()) {
    reportingItems.push_back(Reporting{name, single});
    uint64_t mask = uint64_t{1} << std::min(bit, kReportingBits - 1);
    Named* of = NamedFor(name);
    // The overflow bit, and an item that cannot be looked up, count as
    // lacking whatever the episode has.
    if (of == nullptr) {
      mask = kOverflowBit;
    } else if (mask != kOverflowBit) {
      (single ? of->singleReporting : of->multiReporting) |= mask;
    }
    reportingItems.back().mask = mask;
    allReporting |= mask;
  }
  facts.reporting |= reportingItems[bit].mask;
}

void EntryIndex::AddTest(const std::string& name, bool single,
                         const RuleDefinition& row) {
  // A row without a usable list number tells nothing.
  if (row.list == nullptr || row.listSlot < 0 ||
      static_cast<std::size_t>(row.listSlot) >= listSlots) {
    return;
  }
  const int32_t source = SourceOf(name, single);
  if (source < 0) return;
  Test test{static_cast<uint32_t>(source), -1,
            static_cast<uint32_t>(row.listSlot), row.list->size()};
  // The all-of row holds on the item or on its earlier coding.
  if (row.type == RuleType::AllDataItemInList && !single) {
    test.alternative = SourceOf(row.dataItem + "Old", false);
    if (test.alternative < 0) return;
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
          Report(facts, row.dataItem, true);
          AddTest(row.dataItem, true, row);
        } else if (kind == FieldKind::Multi) {
          AddTest(row.dataItem, false, row);
        } else {
          facts.never = true;
        }
        break;
      case RuleType::DGVPInList:
        Report(facts, "DGVP", true);
        AddTest("DGVP", true, row);
        break;
      case RuleType::NestedDGVPInList:
        Report(facts, "DGVP", true);
        Report(facts, "Procedure", false);
        // Beyond level 1 only from a listed "DGVP" of level 1.
        if (row.threshold > 0) AddTest("DGVP", true, row);
        break;
      case RuleType::NestedDataItemInList:
      case RuleType::SumListValues:
      case RuleType::SumDistinctValues:
        // No listed value reaches no level and sums to 0, short of any
        // positive threshold. These read the multi-valued item whatever
        // the catalogue says.
        if (row.threshold > 0) {
          AddTest(row.dataItem, false, row);
        }
        break;
      case RuleType::RelDataItemInList:
      case RuleType::NextDataItemInList:
        if (kind != FieldKind::Multi) {
          facts.never = true;
        } else {
          AddTest(row.dataItem, false, row);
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
  if (bits == nullptr) bits = lookup.bits.data() + source * listWords;
  return bits;
}

void EntryIndex::Look(const GroupingRecord& episode, Lookup& lookup) const {
  lookup.sourceBits.assign(sources.size(), nullptr);
  lookup.bits.assign(sources.size() * listWords, 0);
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
      MarkLists(code(item.second),
                BitsOf(lookup, static_cast<uint32_t>(of.singleSource)));
    }
  });
  episode.items.multi.ForEach([&](const auto& item) {
    const int32_t number = names.Find(item.first);
    if (number == NameIndex::kAbsent) return;
    const Named& of = named[static_cast<std::size_t>(number)];
    present |= of.multiReporting;
    if (of.multiSource >= 0) {
      uint64_t* bits = BitsOf(lookup, static_cast<uint32_t>(of.multiSource));
      for (const std::string& value : item.second) {
        MarkLists(code(value), bits);
      }
    }
  });
  lookup.missing = allReporting & ~present;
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

void EntryIndex::MarkFiled(uint32_t source, std::size_t list,
                           std::size_t first, uint64_t* candidates) const {
  const std::size_t at = source * listSlots + list;
  const uint32_t* from = filed.data() + filedOffsets[at];
  const uint32_t* to = filed.data() + filedOffsets[at + 1];
  // Ascending, so the entries before `first` are passed at once.
  if (first > 0) from = std::lower_bound(from, to, static_cast<uint32_t>(first));
  for (; from != to; ++from) SetBit(candidates, *from);
}

void EntryIndex::MarkCandidates(const Lookup& lookup,
                                uint64_t* candidates) const {
  for (uint32_t entry : always) SetBit(candidates, entry);
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const uint64_t* bits = lookup.sourceBits[s];
    if (bits == nullptr) continue;
    for (std::size_t w = 0; w < listWords; ++w) {
      for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
        MarkFiled(static_cast<uint32_t>(s),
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
      SetBit(candidates, reported[k]);
    }
  }
}

void EntryIndex::AddServiceLine(const std::string& serviceLine,
                                Lookup& lookup, std::size_t first,
                                uint64_t* candidates) const {
  if (serviceLineSources.empty() || codes == nullptr) return;
  const CodeMemberships* memberships = codes->Find(serviceLine);
  for (uint32_t source : serviceLineSources) {
    // Present now, even when no list holds the code.
    uint64_t* bits = BitsOf(lookup, source);
    if (memberships == nullptr) continue;
    for (const CodeMemberships::Entry& entry : memberships->lists()) {
      if (entry.listSlot < 0 ||
          static_cast<std::size_t>(entry.listSlot) >= listSlots) {
        continue;
      }
      const auto list = static_cast<uint32_t>(entry.listSlot);
      if ((bits[list / 64] >> (list % 64)) & 1) continue;
      SetBit(bits, list);
      MarkFiled(source, list, first, candidates);
    }
  }
}

}  // namespace orvane
