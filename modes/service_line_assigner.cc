#include "modes/service_line_assigner.h"

#include <algorithm>
#include <cstddef>
#include <memory_resource>

#include <boost/unordered_map.hpp>

#include "records/field_catalogue.h"
#include "records/grouping_record.h"
#include "referencedata/reference_data.h"
#include "rules/code_to_group_lookup.h"
#include "rules/grouping_observer.h"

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
  IndexKeys();
  return true;
}

void ServiceLineAssigner::IndexKeys() {
  listSlots = evaluator->ListSlots();
  alwaysWalked.assign((walk.size() + 63) / 64, 0);
  std::vector<std::pair<uint32_t, uint32_t>> listedKeys;
  for (std::size_t k = 0; k < walk.size(); ++k) {
    const auto key = static_cast<uint32_t>(k);
    for (const Group& group : walk[k].groups) {
      const GateTest& test = group.test;
      if (test.item < 0) {
        alwaysWalked[k / 64] |= uint64_t{1} << (k % 64);
        continue;
      }
      const uint32_t list =
          test.word * 64 + static_cast<uint32_t>(__builtin_ctzll(test.mask));
      for (int32_t source : {test.item, test.old}) {
        if (source < 0) continue;
        listedKeys.emplace_back(
            static_cast<uint32_t>(source) * listSlots + list, key);
      }
    }
  }
  std::sort(listedKeys.begin(), listedKeys.end());
  listedKeys.erase(std::unique(listedKeys.begin(), listedKeys.end()),
                   listedKeys.end());
  everyList.assign((listSlots + 63) / 64, ~uint64_t{0});
  keysOfSources.assign(itemSources.size(),
                       std::vector<uint64_t>(alwaysWalked.size(), 0));
  for (const auto& [at, key] : listedKeys) {
    keysOfSources[at / listSlots][key / 64] |= uint64_t{1} << (key % 64);
  }
  keyOffsets.assign(itemSources.size() * listSlots + 1, 0);
  keysOfLists.clear();
  keysOfLists.reserve(listedKeys.size());
  for (const auto& [at, key] : listedKeys) {
    ++keyOffsets[at + 1];
    keysOfLists.push_back(key);
  }
  for (std::size_t i = 1; i < keyOffsets.size(); ++i) {
    keyOffsets[i] += keyOffsets[i - 1];
  }
}

void ServiceLineAssigner::Clear() {
  evaluator = nullptr;
  entry = nullptr;
  walk.clear();
  ruleSlots = 0;
  itemSources.clear();
  listSlots = 0;
  alwaysWalked.clear();
  keyOffsets.clear();
  keysOfLists.clear();
  everyList.clear();
  keysOfSources.clear();
}

ServiceLineAssigner::GateTest ServiceLineAssigner::TestFor(const Rule* gate) {
  GateTest test;
  if (gate == nullptr || gate->empty()) return test;
  const RuleDefinition& row = gate->front();
  if (row.listSlot < 0 ||
      static_cast<std::size_t>(row.listSlot) >= evaluator->ListSlots()) {
    return test;
  }
  // The item the row reads, and whether its one value is read.
  std::string name = row.dataItem;
  int32_t itemSlot = row.itemSlot;
  bool single = false;
  bool testable = false;
  switch (row.type) {
    case RuleType::DataItemInList:
    case RuleType::AllDataItemInList:
      switch (FieldCatalogue::KindOf(row.dataItem)) {
        case FieldKind::Multi:
          testable = true;
          break;
        case FieldKind::Single:
          // An absent single-valued item is reported, so only a present
          // one is told by its code's lists (an all-of row reads it as a
          // plain one).
          testable = single = true;
          break;
        case FieldKind::Unknown:
          break;
      }
      break;
    case RuleType::DGVPInList:
      // Reads "DGVP" whatever item the row names.
      name = "DGVP";
      itemSlot = -1;
      testable = single = true;
      break;
    case RuleType::NestedDataItemInList:
    case RuleType::SumListValues:
    case RuleType::SumDistinctValues:
      // These read the multi-valued item whatever the catalogue says and
      // never report. With no value in the list no level is reached and
      // the sum is 0, short of any positive threshold.
      testable = row.threshold > 0;
      break;
    default:
      break;
  }
  if (!testable) return test;
  auto sourceOf = [this](std::string sourceName, int32_t sourceSlot,
                         bool sourceSingle) {
    for (std::size_t i = 0; i < itemSources.size(); ++i) {
      if (itemSources[i].name == sourceName &&
          itemSources[i].single == sourceSingle) {
        return static_cast<int32_t>(i);
      }
    }
    itemSources.push_back(
        ItemSource{std::move(sourceName), sourceSlot, sourceSingle});
    return static_cast<int32_t>(itemSources.size() - 1);
  };
  test.item = sourceOf(name, itemSlot, single);
  if (row.type == RuleType::AllDataItemInList && !single) {
    test.old = sourceOf(row.dataItem + "Old", -1, false);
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
  // What the walk looks up lives in an arena on the stack: most episodes
  // need no allocation at all, and the memory stays in the cache.
  alignas(std::max_align_t) std::byte arenaBytes[kArenaBytes];
  std::pmr::monotonic_buffer_resource arena(arenaBytes, sizeof arenaBytes);
  EvaluationScratch scratch(episode, &arena);
  // Per rule number, whether its outcome is remembered and what it is: two
  // bits per rule, so that clearing them costs little.
  const std::size_t ruleWords = (ruleSlots + 63) / 64;
  std::pmr::vector<uint64_t> remembered(ruleWords, 0, &arena);
  std::pmr::vector<uint64_t> held(ruleWords, 0, &arena);
  auto holds = [&](const Rule* rule, uint32_t slot) {
    const uint64_t bit = uint64_t{1} << (slot % 64);
    if ((remembered[slot / 64] & bit) != 0) {
      const bool result = (held[slot / 64] & bit) != 0;
      follow.RuleRemembered(*rule, result);
      return result;
    }
    const std::size_t errorsBefore = episode.errors.size();
    const bool result = evaluator->Evaluate(episode, rule, scratch,
                                            follow.evaluationObserver());
    if (episode.errors.size() == errorsBefore) {
      remembered[slot / 64] |= bit;
      if (result) held[slot / 64] |= bit;
    }
    return result;
  };
  // The sources' bits live in the scratch, so they are found again
  // whenever it forgets.
  std::pmr::vector<const uint64_t*> sourceBits(itemSources.size(), &arena);
  auto findSources = [&] {
    for (std::size_t i = 0; i < itemSources.size(); ++i) {
      const ItemSource& source = itemSources[i];
      if (!source.single) {
        sourceBits[i] =
            evaluator->ListBitsOf(scratch, source.name, source.itemSlot);
        continue;
      }
      // An absent single-valued item tells nothing: its rows report it.
      sourceBits[i] =
          evaluator->SingleListBitsOf(scratch, source.name, source.itemSlot);
      if (sourceBits[i] == nullptr) sourceBits[i] = everyList.data();
    }
  };
  auto listedIn = [&](int32_t source, const GateTest& test) {
    const uint64_t* bits = sourceBits[static_cast<std::size_t>(source)];
    return bits != nullptr && (bits[test.word] & test.mask) != 0;
  };
  auto mayHold = [&](const GateTest& test) {
    if (test.item < 0) return true;
    return listedIn(test.item, test) ||
           (test.old >= 0 && listedIn(test.old, test));
  };
  auto tryKey = [&](const Key& key) -> const ServiceLineEntry* {
    for (const Group& group : key.groups) {
      if (Follow::kSkipsGates && !mayHold(group.test)) continue;
      const bool gateHolds = holds(group.gate, group.gateSlot);
      follow.GateTried(*group.group, gateHolds);
      if (!gateHolds) continue;
      for (const Candidate& candidate : group.candidates) {
        const bool entryHolds =
            holds(candidate.entry->rule, candidate.ruleSlot);
        follow.EntryTried(*candidate.entry, entryHolds);
        if (entryHolds) return candidate.entry;
      }
    }
    return nullptr;
  };
  auto choose = [&](const ServiceLineEntry& chosen) {
    episode.items.MultiFor("ServiceLine").push_back(chosen.serviceLine);
    // Rules may read "ServiceLine", which has just changed; nothing else
    // has.
    scratch.Forget("ServiceLine");
    std::fill(remembered.begin(), remembered.end(), 0);
    std::fill(held.begin(), held.end(), 0);
  };

  if constexpr (!Follow::kSkipsGates) {
    for (const Key& key : walk) {
      follow.TriggerKeyStarted(*key.name);
      const ServiceLineEntry* chosen = tryKey(key);
      follow.TriggerKeyFinished(*key.name, chosen);
      if (chosen != nullptr) choose(*chosen);
    }
  } else {
    // Only keys with a gate that may hold are walked: those with a gate
    // the bits cannot tell, and those with a gate on a list that one of
    // the source items has a value in.
    std::pmr::vector<uint64_t> keyBits(alwaysWalked.size(), &arena);
    auto markKeys = [&] {
      findSources();
      std::copy(alwaysWalked.begin(), alwaysWalked.end(), keyBits.begin());
      const std::size_t words = (listSlots + 63) / 64;
      for (std::size_t source = 0; source < sourceBits.size(); ++source) {
        const uint64_t* bits = sourceBits[source];
        if (bits == nullptr) continue;
        if (bits == everyList.data()) {
          const std::vector<uint64_t>& keys = keysOfSources[source];
          for (std::size_t w = 0; w < keys.size(); ++w) keyBits[w] |= keys[w];
          continue;
        }
        for (std::size_t w = 0; w < words; ++w) {
          for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
            const std::size_t list =
                w * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
            const std::size_t at = source * listSlots + list;
            for (uint32_t k = keyOffsets[at]; k < keyOffsets[at + 1]; ++k) {
              const uint32_t key = keysOfLists[k];
              keyBits[key / 64] |= uint64_t{1} << (key % 64);
            }
          }
        }
      }
    };
    markKeys();
    for (std::size_t w = 0; w < keyBits.size(); ++w) {
      // Bits below the current key may be set again after a choice; they
      // are behind the walk.
      while (uint64_t word = keyBits[w]) {
        const std::size_t bit = static_cast<std::size_t>(__builtin_ctzll(word));
        keyBits[w] &= ~(uint64_t{1} << bit);
        const ServiceLineEntry* chosen = tryKey(walk[w * 64 + bit]);
        if (chosen == nullptr) continue;
        choose(*chosen);
        markKeys();
        // Keep only the keys after this one.
        keyBits[w] &= bit == 63 ? 0 : ~uint64_t{0} << (bit + 1);
        for (std::size_t earlier = 0; earlier < w; ++earlier) {
          keyBits[earlier] = 0;
        }
      }
    }
  }
  return !episode.items.MultiFor("ServiceLine").empty();
}

bool DeriveDgvp(const NamedList* procedureHierarchy, Episode& episode,
                GroupingObserver* observer, const CodeIndex* index) {
  if (procedureHierarchy == nullptr) return false;
  const auto& procedures = episode.items.MultiFor("Procedure");
  std::string& dgvp = episode.items.SingleFor("DGVP");
  int32_t best = -1;
  for (const std::string& code : procedures) {
    const int32_t* rank = nullptr;
    if (index != nullptr) {
      if (const CodeMemberships* memberships = index->Find(code)) {
        for (const CodeMemberships::Entry& entry : memberships->lists()) {
          if (entry.list == procedureHierarchy) {
            rank = &entry.number;
            break;
          }
        }
      }
    } else {
      auto it = procedureHierarchy->find(code);
      if (it != procedureHierarchy->end()) rank = &it->second;
    }
    const bool leads = rank != nullptr && *rank > best;
    if (observer != nullptr) observer->DgvpCandidate(code, rank, leads);
    if (leads) {
      dgvp = code;
      best = *rank;
    }
  }
  return true;
}

}  // namespace orvane
