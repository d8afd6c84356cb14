#include "modes/service_line_assigner.h"

#include <algorithm>

#include <boost/unordered_map.hpp>

#include "records/field_catalogue.h"
#include "records/grouping_record.h"
#include "referencedata/reference_data.h"
#include "rules/code_to_group_lookup.h"
#include "rules/grouping_observer.h"

namespace orvane {

bool ServiceLineAssigner::Prepare(const RuleEvaluator& ruleEvaluator,
                                  const ReferenceData& data,
                                  const std::string& category) {
  Clear();
  evaluator = &ruleEvaluator;
  auto types = data.serviceLineRules.find(category);
  if (types == data.serviceLineRules.end()) return false;
  auto keys = types->second.find("Default");
  if (keys == types->second.end()) return false;
  entry = &keys->second;

  boost::unordered_map<const Rule*, uint32_t> slots;
  auto slotOf = [&slots](const Rule* rule) {
    return slots.emplace(rule, static_cast<uint32_t>(slots.size()))
        .first->second;
  };
  walk.reserve(entry->size());
  for (const auto& [triggerKey, groups] : *entry) {
    Key& key = walk.emplace_back();
    key.name = &triggerKey;
    key.groups.reserve(groups.size());
    for (const ServiceLineGroup& group : groups) {
      Group& flat = key.groups.emplace_back();
      flat.group = &group;
      flat.gate = group.gate;
      flat.gateSlot = slotOf(group.gate);
      flat.test = TestFor(group.gate);
      flat.candidates.reserve(group.entries.size());
      for (const ServiceLineEntry& candidate : group.entries) {
        flat.candidates.push_back(
            Candidate{&candidate, slotOf(candidate.rule)});
      }
    }
  }
  ruleSlots = slots.size();
  return true;
}

void ServiceLineAssigner::Clear() {
  evaluator = nullptr;
  entry = nullptr;
  walk.clear();
  ruleSlots = 0;
  itemSources.clear();
}

ServiceLineAssigner::GateTest ServiceLineAssigner::TestFor(const Rule* gate) {
  GateTest test;
  if (gate == nullptr || gate->empty()) return test;
  const RuleDefinition& row = gate->front();
  const bool membership = row.type == RuleType::DataItemInList ||
                          row.type == RuleType::AllDataItemInList;
  if (!membership || FieldCatalogue::KindOf(row.dataItem) != FieldKind::Multi ||
      row.listSlot < 0 ||
      static_cast<std::size_t>(row.listSlot) >= evaluator->ListSlots()) {
    return test;
  }
  auto sourceOf = [this](std::string name, int32_t itemSlot) {
    for (std::size_t i = 0; i < itemSources.size(); ++i) {
      if (itemSources[i].name == name) return static_cast<int32_t>(i);
    }
    itemSources.push_back(ItemSource{std::move(name), itemSlot});
    return static_cast<int32_t>(itemSources.size() - 1);
  };
  test.item = sourceOf(row.dataItem, row.itemSlot);
  if (row.type == RuleType::AllDataItemInList) {
    test.old = sourceOf(row.dataItem + "Old", -1);
  }
  const auto bit = static_cast<uint32_t>(row.listSlot);
  test.word = bit / 64;
  test.mask = uint64_t{1} << (bit % 64);
  return test;
}

namespace {

// Grouping without an observer calls these, which compile to nothing.
struct Unobserved {
  static constexpr bool kSkipsGates = true;
  GroupingObserver* evaluationObserver() const { return nullptr; }
  void TriggerKeyStarted(const std::string&) const {}
  void GateTried(const ServiceLineGroup&, bool) const {}
  void EntryTried(const ServiceLineEntry&, bool) const {}
  void TriggerKeyFinished(const std::string&, const ServiceLineEntry*) const {}
  void RuleRemembered(const Rule&, bool) const {}
};

// An observed walk evaluates every gate, so that what decided each is told.
struct Observed {
  static constexpr bool kSkipsGates = false;
  GroupingObserver* evaluationObserver() const { return &observer; }
  void TriggerKeyStarted(const std::string& key) const {
    observer.TriggerKeyStarted(key);
  }
  void GateTried(const ServiceLineGroup& group, bool holds) const {
    observer.GateTried(group, holds);
  }
  void EntryTried(const ServiceLineEntry& entry, bool holds) const {
    observer.EntryTried(entry, holds);
  }
  void TriggerKeyFinished(const std::string& key,
                          const ServiceLineEntry* chosen) const {
    observer.TriggerKeyFinished(key, chosen);
  }
  void RuleRemembered(const Rule& rule, bool holds) const {
    observer.RuleRemembered(rule, holds);
  }
  GroupingObserver& observer;
};

}  // namespace

bool ServiceLineAssigner::AssignServiceLines(Episode& episode,
                                             GroupingObserver* observer) const {
  if (evaluator == nullptr || entry == nullptr) return false;
  if (observer == nullptr) return Walk(episode, Unobserved{});
  return Walk(episode, Observed{*observer});
}

template <typename Follow>
bool ServiceLineAssigner::Walk(Episode& episode, const Follow& follow) const {
  // Gates of many trigger keys test the same few codes and many keys share
  // gates: the scratch looks each code up once, and a rule whose evaluation
  // reported nothing keeps its outcome while the episode's items stay as
  // they are. One that reported a missing item is evaluated again, so that
  // it reports it again.
  constexpr int8_t kUnknown = -1;
  EvaluationScratch scratch(episode);
  std::vector<int8_t> outcomes(ruleSlots, kUnknown);
  auto holds = [&](const Rule* rule, uint32_t slot) {
    if (outcomes[slot] != kUnknown) {
      follow.RuleRemembered(*rule, outcomes[slot] != 0);
      return outcomes[slot] != 0;
    }
    const std::size_t errorsBefore = episode.errors.size();
    const bool result = evaluator->Evaluate(episode, rule, scratch,
                                            follow.evaluationObserver());
    if (episode.errors.size() == errorsBefore) outcomes[slot] = result ? 1 : 0;
    return result;
  };
  // The sources' bits live in the scratch, so they are found again
  // whenever it forgets.
  std::vector<const uint64_t*> sourceBits(itemSources.size());
  auto findSources = [&] {
    for (std::size_t i = 0; i < itemSources.size(); ++i) {
      sourceBits[i] = evaluator->ListBitsOf(scratch, itemSources[i].name,
                                            itemSources[i].itemSlot);
    }
  };
  auto mayHold = [&](const GateTest& test) {
    if (test.item < 0) return true;
    const uint64_t* bits = sourceBits[static_cast<std::size_t>(test.item)];
    if (bits != nullptr && (bits[test.word] & test.mask) != 0) return true;
    if (test.old < 0) return false;
    bits = sourceBits[static_cast<std::size_t>(test.old)];
    return bits != nullptr && (bits[test.word] & test.mask) != 0;
  };
  if (Follow::kSkipsGates) findSources();
  for (const Key& key : walk) {
    follow.TriggerKeyStarted(*key.name);
    const ServiceLineEntry* chosen = nullptr;
    for (const Group& group : key.groups) {
      if (Follow::kSkipsGates && !mayHold(group.test)) continue;
      const bool gateHolds = holds(group.gate, group.gateSlot);
      follow.GateTried(*group.group, gateHolds);
      if (!gateHolds) continue;
      for (const Candidate& candidate : group.candidates) {
        const bool entryHolds =
            holds(candidate.entry->rule, candidate.ruleSlot);
        follow.EntryTried(*candidate.entry, entryHolds);
        if (entryHolds) {
          chosen = candidate.entry;
          break;
        }
      }
      if (chosen != nullptr) break;
    }
    follow.TriggerKeyFinished(*key.name, chosen);
    if (chosen != nullptr) {
      episode.items.MultiFor("ServiceLine").push_back(chosen->serviceLine);
      // Rules may read "ServiceLine", which has just changed.
      scratch.Forget();
      std::fill(outcomes.begin(), outcomes.end(), kUnknown);
      if (Follow::kSkipsGates) findSources();
    }
  }
  return !episode.items.MultiFor("ServiceLine").empty();
}

bool DeriveDgvp(const NamedList* procedureHierarchy, Episode& episode,
                GroupingObserver* observer) {
  if (procedureHierarchy == nullptr) return false;
  const auto& procedures = episode.items.MultiFor("Procedure");
  std::string& dgvp = episode.items.SingleFor("DGVP");
  int32_t best = -1;
  for (const std::string& code : procedures) {
    auto it = procedureHierarchy->find(code);
    const bool leads = it != procedureHierarchy->end() && it->second > best;
    if (observer != nullptr) {
      observer->DgvpCandidate(
          code, it == procedureHierarchy->end() ? nullptr : &it->second, leads);
    }
    if (leads) {
      dgvp = code;
      best = it->second;
    }
  }
  return true;
}

}  // namespace orvane
