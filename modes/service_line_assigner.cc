#include "modes/service_line_assigner.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <vector>

#include "modes/rule_decisions.h"
#include "records/grouping_record.h"
#include "referencedata/pointer_numbers.h"
#include "referencedata/reference_data.h"
#include "referencedata/reference_files.h"
#include "rules/grouping_observer.h"
#include "rules/rule_evaluator.h"

namespace orvane {
namespace {

// Enough for the look-ups of an episode with dozens of codes and a rule
// table of thousands; more comes from the heap.
constexpr std::size_t kArenaBytes = 12 * 1024;

}  // namespace

bool ServiceLineAssigner::Prepare(const RuleEvaluator& ruleEvaluator,
                                  const ReferenceData& data,
                                  const std::string& category) {
  Clear();
  evaluator = &ruleEvaluator;
  auto types = data.serviceLineRules().find(category);
  if (types == data.serviceLineRules().end()) return false;
  auto keys = types->second.find(kDefaultTriggerType);
  if (keys == types->second.end()) return false;
  entry = &keys->second;

  std::size_t rows = 0;
  for (const auto& [triggerKey, groups] : *entry) {
    for (const ServiceLineGroup& group : groups)
      rows += 1 + group.entries.size();
  }
  // The number each rule got when first met.
  constexpr uint32_t kNone = UINT32_MAX;
  PointerNumbers<Rule, uint32_t> numbers(rows, kNone);
  auto numberOf = [this, &numbers](const Rule* rule) {
    uint32_t& number = numbers.For(rule);
    if (number == kNone) number = index.AddRule(rule);
    return number;
  };
  walk.reserve(entry->size());
  uint32_t groupNumber = 0;
  for (const auto& [triggerKey, groups] : *entry) {
    Key& key = walk.emplace_back();
    key.name = &triggerKey;
    key.groups.reserve(groups.size());
    for (const ServiceLineGroup& group : groups) {
      Group& flat = key.groups.emplace_back();
      flat.group = &group;
      flat.gateRule = numberOf(group.gate);
      flat.candidates.reserve(group.entries.size());
      for (const ServiceLineEntry& candidate : group.entries) {
        flat.candidates.push_back(
            Candidate{&candidate, numberOf(candidate.rule)});
      }
    }
  }
  // The index's entries, in walk order, each knowing where its key ends.
  for (const Key& key : walk) {
    std::size_t keyEntries = 0;
    for (const Group& group : key.groups) keyEntries += group.candidates.size();
    const auto nextKey =
        static_cast<uint32_t>(index.Entries().size() + keyEntries);
    for (const Group& group : key.groups) {
      for (const Candidate& candidate : group.candidates) {
        index.AddEntry(EntryIndex::Entry{group.group, candidate.entry,
                                         group.gateRule, candidate.rule,
                                         groupNumber, nextKey});
      }
      ++groupNumber;
    }
  }
  index.Finish(ruleEvaluator);
  return true;
}

void ServiceLineAssigner::Clear() {
  evaluator = nullptr;
  entry = nullptr;
  walk.clear();
  index.Clear();
}

bool ServiceLineAssigner::AssignServiceLines(Episode& episode,
                                             GroupingObserver* observer) const {
  if (evaluator == nullptr || entry == nullptr) return false;
  if (observer == nullptr) return IndexedWalk(episode);
  return PlainWalk(episode, *observer);
}

bool ServiceLineAssigner::PlainWalk(Episode& episode,
                                    GroupingObserver& observer) const {
  // Many keys share gates: a rule whose evaluation reported nothing keeps
  // its outcome while the episode's items stay as they are. One that
  // reported a missing item is evaluated again, so that it reports it
  // again.
  EvaluationScratch scratch(episode);
  const std::size_t ruleWords = (index.RuleCount() + 63) / 64;
  std::vector<uint64_t> remembered(ruleWords, 0);
  std::vector<uint64_t> held(ruleWords, 0);
  auto holds = [&](const Rule* rule, uint32_t number) {
    const uint64_t bit = uint64_t{1} << (number % 64);
    if ((remembered[number / 64] & bit) != 0) {
      const bool result = (held[number / 64] & bit) != 0;
      if (rule != nullptr) observer.RuleRemembered(*rule, result);
      return result;
    }
    const std::size_t errorsBefore = episode.errors.size();
    const bool result = evaluator->Evaluate(episode, rule, scratch, &observer);
    if (episode.errors.size() == errorsBefore) {
      remembered[number / 64] |= bit;
      if (result) held[number / 64] |= bit;
    }
    return result;
  };
  for (const Key& key : walk) {
    observer.TriggerKeyStarted(*key.name);
    const ServiceLineEntry* chosen = nullptr;
    for (const Group& group : key.groups) {
      const bool gateHolds = holds(group.group->gate, group.gateRule);
      observer.GateTried(*group.group, gateHolds);
      if (!gateHolds) continue;
      for (const Candidate& candidate : group.candidates) {
        const bool entryHolds = holds(candidate.entry->rule, candidate.rule);
        observer.EntryTried(*candidate.entry, entryHolds);
        if (entryHolds) {
          chosen = candidate.entry;
          break;
        }
      }
      if (chosen != nullptr) break;
    }
    observer.TriggerKeyFinished(*key.name, chosen);
    if (chosen == nullptr) continue;
    episode.items.MultiFor("ServiceLine").push_back(chosen->serviceLine);
    // Rules may read "ServiceLine", which has just changed; nothing else
    // has.
    scratch.Forget("ServiceLine");
    std::fill(remembered.begin(), remembered.end(), 0);
    std::fill(held.begin(), held.end(), 0);
  }
  return !episode.items.MultiFor("ServiceLine").empty();
}

bool ServiceLineAssigner::IndexedWalk(Episode& episode) const {
  // What the walk looks up lives in an arena on the stack: most episodes
  // need no allocation at all, and the memory stays in the cache.
  alignas(std::max_align_t) std::byte arenaBytes[kArenaBytes];
  std::pmr::monotonic_buffer_resource arena(arenaBytes, sizeof arenaBytes);
  EntryIndex::Lookup lookup(&arena);
  std::pmr::vector<uint32_t> candidates(&arena);
  index.FindCandidates(episode, lookup, candidates);
  RuleDecisions decisions(index, *evaluator, episode, &arena);
  // A group's gate is decided at the first of its entries that the walk
  // looks at, once, as the plain walk decides it once per group.
  uint32_t visitedGroup = UINT32_MAX;
  bool gateHolds = false;
  // Entries before `resume` belong to keys already decided.
  std::size_t resume = 0;
  std::vector<std::string>* lines = nullptr;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const uint32_t at = candidates[i];
    if (at < resume || (i > 0 && at == candidates[i - 1])) continue;
    const EntryIndex::Screen& screen = index.ScreenOf(at);
    if (screen.groupNumber != visitedGroup) {
      visitedGroup = screen.groupNumber;
      gateHolds =
          decisions.Decide(index.GateVerdict(lookup, screen), screen.gateRule);
    }
    if (!gateHolds) continue;
    if (!decisions.Decide(index.RuleVerdict(lookup, screen), screen.rule)) {
      continue;
    }
    // Made at the first choice: a rule may tell an absent item from an
    // empty one. Items keep their places, so it is looked up once.
    if (lines == nullptr) lines = &episode.items.MultiFor("ServiceLine");
    lines->push_back(index.ServiceLineText(screen.serviceLine));
    // The key is decided; the walk goes on with the next.
    resume = screen.nextKey;
    if (index.ReadsServiceLine()) {
      decisions.ServiceLineAdded();
      const std::size_t before = candidates.size();
      index.AddServiceLine(screen.serviceLine, lookup, resume, candidates);
      if (candidates.size() != before) {
        std::sort(candidates.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  candidates.end());
      }
    }
  }
  if (lines != nullptr) return !lines->empty();
  return !episode.items.MultiFor("ServiceLine").empty();
}

}  // namespace orvane
