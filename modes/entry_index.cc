/*
 * Narrows a mode's walk to the entries an episode's codes may choose, by matching the lists those
 * codes are in against conditions taken from the rules. Finish() turns the registered rules and
 * entries into conditions, filings and packed screens, in that order, since each step reads what
 * the earlier ones built. For an episode, FindCandidates() fills a Lookup with list bits, value
 * counts and lacking items, then collects and sorts the entry numbers these select.
 * AddServiceLine() extends that same Lookup during the walk, so it needs FindCandidates() to have
 * run first. Both write only to the caller's Lookup and candidate vector.
 */
#include "modes/entry_index.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "modes/entry_filing.h"
#include "records/grouping_record.h"
#include "referencedata/code_index.h"
#include "rules/rule_evaluator.h"

namespace orvane {
namespace {

// Does no range check, so `bits` must reach the word that holds `bit`: bit 70 is bit 6 of word 1.
void SetBit(uint64_t* bits, uint32_t bit) {
  bits[bit / 64] |= uint64_t{1} << (bit % 64);
}

}  // namespace

EntryIndex::EntryIndex() : filing(std::make_unique<EntryFiling>()) {}

// Defined here because destroying the unique_ptr needs the complete EntryFiling, which the header
// only declares.
EntryIndex::~EntryIndex() = default;

// Rule and entry numbers start again from 0 after this, so numbers and screens taken earlier no
// longer apply.
void EntryIndex::Clear() {
  codes = nullptr;
  conditions.Clear();
  rules.clear();
  ruleRows.clear();
  entries.clear();
  screens.clear();
  screenTests.clear();
  listSlots = 0;
  listWords = 0;
  *filing = EntryFiling();
  serviceLines.clear();
}

// Keeps the pointer, not a copy, and Finish() keeps pointers to the rule's rows, so rules must
// stay in place while the index is used. A null rule takes a number too.
uint32_t EntryIndex::AddRule(const Rule* rule) {
  rules.push_back(rule);
  return static_cast<uint32_t>(rules.size() - 1);
}

void EntryIndex::Finish(const RuleEvaluator& ruleEvaluator) {
  codes = ruleEvaluator.Index();
  listSlots = codes == nullptr ? 0 : ruleEvaluator.ListSlots();
  // Rounds up to whole words: 130 slots need 3 words, 128 need 2, and 0 need none.
  listWords = (listSlots + 63) / 64;
  conditions.Start(listSlots);
  // A null rule keeps this default, with `present` false.
  ruleRows.assign(rules.size(), RuleRows{nullptr, 0, false});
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
    if (rules[r] != nullptr) {
      ruleRows[r] = RuleRows{rules[r]->data(),
                             static_cast<uint32_t>(rules[r]->size()), true};
    }
    // Null rules are added as well, so that the numbers FactsOf() takes stay in step with those
    // AddRule() gave out.
    conditions.Add(rules[r]);
  }
  filing->Build(entries, conditions, listSlots);
  BuildScreens();
}

// Clearing `whole` keeps the caller from setting the exact flag, so a rule with a dropped test can
// be judged to fail or to need evaluation, but not to hold on its tests alone.
uint8_t EntryIndex::AddScreenTests(const RuleConditions::Facts& facts,
                                   bool& whole) {
  // Dropping a test only weakens the condition, which stays necessary.
  uint8_t count = 0;
  for (uint32_t t = 0; t < facts.testCount; ++t) {
    const RuleConditions::Test& test = conditions.tests()[facts.firstTest + t];
    // The count must fit a uint8_t and source numbers must stay below kNoSource, which means no
    // source. Of 300 fitting tests the first 255 are kept.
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

// The map's keys are views of `text`, so it must outlive `numbers`; the ServiceLine holds its own
// copy. Texts A, B, A get the numbers 0, 1, 0.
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

// Screens are pushed in entry order, one for each, so an entry number indexes `entries` and
// `screens` alike.
void EntryIndex::BuildScreens() {
  screens.clear();
  screens.reserve(entries.size());
  screenTests.clear();
  serviceLines.clear();
  // Keyed by the entries' own texts, which outlive the building.
  std::unordered_map<std::string_view, uint32_t> serviceLineNumbers;
  for (const Entry& entry : entries) {
    const RuleConditions::Facts& gate = conditions.FactsOf(entry.gateRule);
    const RuleConditions::Facts& rule = conditions.FactsOf(entry.rule);
    // firstTest is read before any of this entry's tests are appended. If 10 tests are stored and
    // the gate adds 2 and the rule 3, firstTest is 10 and RuleVerdict() starts at 12.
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
    // The gate's tests must go in before the rule's, because RuleVerdict() finds the latter by
    // skipping gateTests.
    screen.gateTests = AddScreenTests(gate, gateWhole);
    screen.ruleTests = AddScreenTests(rule, ruleWhole);
    if (gate.never) screen.flags |= kGateNever;
    if (rule.never) screen.flags |= kRuleNever;
    if (gate.exact && gateWhole) screen.flags |= kGateExact;
    if (rule.exact && ruleWhole) screen.flags |= kRuleExact;
    screens.push_back(screen);
  }
}

// An unused slot passes. The constant is EntryFiling's; unqualified, the name would mean this
// class's 16-bit one.
template <typename Filed>
bool EntryIndex::OthersPass(const Lookup& lookup, const Filed& record) const {
  return (record.source1 == EntryFiling::kNoSource ||
          Listed(lookup, record.source1, record.list1)) &&
         (record.source2 == EntryFiling::kNoSource ||
          Listed(lookup, record.source2, record.list2));
}

// The two masks settle most calls cheaply: a lacking item in `reporting` answers yes without any
// test, and none in `guardedReporting` answers no. Only what remains walks the report points.
bool EntryIndex::ReportsWhenLacking(const Lookup& lookup, uint32_t rule) const {
  const RuleConditions::Facts& facts = conditions.FactsOf(rule);
  if ((facts.reporting & lookup.missing) != 0) return true;
  if ((facts.guardedReporting & lookup.missing) == 0) return false;
  // A row is reached only when every row before it holds, so only when
  // all their tests pass: most rules that read a lacking item stop at an
  // earlier row that the episode's codes already fail.
  const RuleConditions::Test* test =
      conditions.tests().data() + facts.firstTest;
  const RuleConditions::Test* passedTo = test;
  for (const RuleConditions::ReportPoint *
           point = conditions.reportPoints().data() + facts.firstPoint,
          *end = point + facts.pointCount;
       point != end; ++point) {
    // The first point that reads a lacking item decides for the whole rule. This relies on points
    // being in row order, where a test that blocks one point blocks the later ones too. With
    // testsBefore 3, tests 0 to 2 must pass.
    if ((point->bits & lookup.missing) == 0) continue;
    for (const RuleConditions::Test* reached = test + point->testsBefore;
         passedTo < reached; ++passedTo) {
      if (!Passes(lookup, *passedTo)) return false;
    }
    return true;
  }
  return false;
}

// A code without memberships marks nothing, yet its item still counts as present, since the caller
// has already obtained the bits.
void EntryIndex::MarkLists(const CodeMemberships* memberships,
                           uint64_t* bits) const {
  if (memberships != nullptr) memberships->MarkListSlots(bits, listSlots);
}

// Each source owns listWords words: with 3 words, source 2 has words 6 to 8. They are cleared on
// first use, and the pointer stored through the reference then marks the item as present.
uint64_t* EntryIndex::BitsOf(Lookup& lookup, uint32_t source) const {
  uint64_t*& bits = lookup.sourceBits[source];
  if (bits == nullptr) {
    bits = lookup.bits + source * listWords;
    std::fill(bits, bits + listWords, 0);
  }
  return bits;
}

void EntryIndex::Look(const GroupingRecord& episode, Lookup& lookup) const {
  const std::size_t sources = conditions.sources().size();
  lookup.sourceBits.assign(sources, nullptr);
  // At least one word is requested, so that BitsOf() has storage to point at even when there are
  // no lists. The memory belongs to the resource and is not handed back here.
  lookup.bits = static_cast<uint64_t*>(lookup.resource->allocate(
      std::max<std::size_t>(sources * listWords, 1) * sizeof(uint64_t),
      alignof(uint64_t)));
  lookup.counts.assign(sources, 0);
  uint64_t present = 0;
  auto code = [this](const std::string& text) {
    return codes == nullptr ? nullptr : codes->Find(text);
  };
  // An episode has a dozen or so items and the index reads most of them:
  // one pass over the items beats a look-up per source.
  auto namedOf = [this](const std::string& name) {
    return conditions.Find(name);
  };
  episode.items.single.ForEach([&](const auto& item) {
    const RuleConditions::Named* of = namedOf(item.first);
    if (of == nullptr) return;
    // The item's name alone makes it present, whatever its value.
    present |= of->singleReporting;
    if (of->singleSource >= 0) {
      const auto source = static_cast<uint32_t>(of->singleSource);
      MarkLists(code(item.second), BitsOf(lookup, source));
      lookup.counts[source] = 1;
    }
  });
  episode.items.multi.ForEach([&](const auto& item) {
    const RuleConditions::Named* of = namedOf(item.first);
    if (of == nullptr) return;
    present |= of->multiReporting;
    if (of->multiSource >= 0) {
      const auto source = static_cast<uint32_t>(of->multiSource);
      // Taken before the loop so that an item with no values still counts as present, with no
      // lists and a count of 0.
      uint64_t* bits = BitsOf(lookup, source);
      for (const std::string& value : item.second) {
        MarkLists(code(value), bits);
      }
      // Counts every value, repeated or unlisted ones too, because Covered() compares this with a
      // test's cover: 3 values against a cover of 2 force an evaluation.
      lookup.counts[source] = static_cast<uint32_t>(
          std::min<std::size_t>(item.second.size(), UINT32_MAX));
    }
  });
  // With reporting items 0b111 and 0b101 of them present, 0b010 is missing.
  lookup.missing = conditions.allReporting() & ~present;
}

void EntryIndex::MarkFiled(const Lookup& lookup, uint32_t source,
                           std::size_t list, std::size_t first,
                           std::pmr::vector<uint32_t>& candidates) const {
  // Places form one flat table, a run of listSlots per source: with 130 slots, source 2 and list 5
  // give place 265. Its records end where those of place 266 begin, so equal offsets mean none.
  const std::size_t at = source * listSlots + list;
  const EntryFiling::Filed* from =
      filing->filed.data() + filing->filedOffsets[at];
  const EntryFiling::Filed* to =
      filing->filed.data() + filing->filedOffsets[at + 1];
  // Ascending, so the entries before `first` are passed at once.
  if (first > 0) {
    from = std::lower_bound(
        from, to, first,
        [](const EntryFiling::Filed& record, std::size_t number) {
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
  for (uint32_t k = filing->guardOffsets[at]; k < filing->guardOffsets[at + 1];
       ++k) {
    // Each record is compared with `first`, so this scan does not depend on their order.
    const EntryFiling::GuardedRecord& record = filing->guarded[k];
    if ((record.bits & lookup.missing) != 0 && record.filed.entry >= first &&
        OthersPass(lookup, record.filed)) {
      candidates.push_back(record.filed.entry);
    }
  }
}

void EntryIndex::MarkCandidates(const Lookup& lookup,
                                std::pmr::vector<uint32_t>& candidates) const {
  const EntryFiling& filed = *filing;
  // These entries go in without any test on the episode.
  candidates.insert(candidates.end(), filed.always.begin(), filed.always.end());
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
  for (std::size_t s = 0; s < lookup.sourceBits.size(); ++s) {
    const uint64_t* bits = lookup.sourceBits[s];
    if (bits == nullptr) continue;
    const uint64_t* lists = filed.filingLists.data() + s * listWords;
    for (std::size_t w = 0; w < listWords; ++w) {
      // Keeps the lists that are both the episode's and in filingLists, then takes the lowest set
      // bit each round. In word 1, 0b1010 yields lists 65 and 67.
      for (uint64_t word = bits[w] & lists[w]; word != 0; word &= word - 1) {
        const Place place{
            static_cast<uint32_t>(s),
            static_cast<uint32_t>(
                w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)))};
        // Once the array is full, further places are marked at once instead of being dropped. That
        // changes only the order of the candidates, which FindCandidates() sorts.
        if (count == kPlaces) {
          mark(place);
          continue;
        }
        const std::size_t at = place.source * listSlots + place.list;
        __builtin_prefetch(filed.filed.data() + filed.filedOffsets[at]);
        if (lookup.missing != 0) {
          __builtin_prefetch(filed.guarded.data() + filed.guardOffsets[at]);
        }
        places[count++] = place;
      }
    }
  }
  for (std::size_t k = 0; k < count; ++k) mark(places[k]);
  for (uint64_t missing = lookup.missing; missing != 0;
       missing &= missing - 1) {
    const auto bit = static_cast<std::size_t>(__builtin_ctzll(missing));
    // Entries filed under a lacking item need no list of their own to be reached: missing bit 2
    // reads the records from reportedOffsets[2] up to reportedOffsets[3].
    for (uint32_t k = filed.reportedOffsets[bit];
         k < filed.reportedOffsets[bit + 1]; ++k) {
      if (OthersPass(lookup, filed.reported[k])) {
        candidates.push_back(filed.reported[k].entry);
      }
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
  // Entry numbers follow walk order, so sorting restores it. Duplicates stay, side by side, for
  // the walk to pass over.
  std::sort(candidates.begin(), candidates.end());
  // PrefetchTests() reads the screen itself, so it comes after the screens were requested, with
  // the sort giving them time to arrive.
  for (const uint32_t at : candidates) PrefetchTests(at);
}

// New numbers go at the end of `candidates` unsorted and may repeat ones already there, so the
// caller has to restore walk order. With `first` 55, entries 0 to 54 are not added.
void EntryIndex::AddServiceLine(uint32_t serviceLine, Lookup& lookup,
                                std::size_t first,
                                std::pmr::vector<uint32_t>& candidates) const {
  if (conditions.serviceLineSources().empty() || codes == nullptr) return;
  const CodeMemberships* memberships = serviceLines[serviceLine].memberships;
  for (uint32_t source : conditions.serviceLineSources()) {
    // Present now, even when no list holds the code.
    uint64_t* bits = BitsOf(lookup, source);
    // Stops at the maximum, because a count wrapped to 0 would pass Covered().
    if (lookup.counts[source] < UINT32_MAX) ++lookup.counts[source];
    if (memberships == nullptr) continue;
    for (const CodeMemberships::Entry& entry : memberships->lists()) {
      // Slots outside the range have no bit in `bits`, so using one would touch memory beyond this
      // source's words.
      if (entry.listSlot < 0 ||
          static_cast<std::size_t>(entry.listSlot) >= listSlots) {
        continue;
      }
      const auto list = static_cast<uint32_t>(entry.listSlot);
      // A list already marked had its records gone through before, so it is not scanned again.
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
