#ifndef ORVANE_MODES_SERVICE_LINE_ASSIGNER_H_
#define ORVANE_MODES_SERVICE_LINE_ASSIGNER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "referencedata/reference_tables.h"

namespace orvane {

class CodeIndex;
class GroupingObserver;
class ReferenceData;
class RuleEvaluator;
struct Episode;

// Walks a mode's service line groups over an episode: per trigger key, in
// ascending order, the first group whose gate holds and which has an entry
// whose rule holds gives that entry's service line. Evaluation is lazy: no
// rule is evaluated after the choice is made.
class ServiceLineAssigner {
 public:
  // Keeps `evaluator` and the trigger key map under `category` and the
  // trigger type "Default"; false when either key is missing. The references
  // are valid until the next Load() of `data`.
  bool Prepare(const RuleEvaluator& evaluator, const ReferenceData& data,
               const std::string& category);
  void Clear();

  // Appends at most one service line per trigger key to "ServiceLine" (which
  // it creates when absent). True when that list is non-empty afterwards;
  // false without touching the episode when unprepared.
  bool AssignServiceLines(Episode& episode,
                          GroupingObserver* observer = nullptr) const;

 private:
  // The walk itself; `follow` reports to the observer, or does nothing.
  template <typename Follow>
  bool Walk(Episode& episode, const Follow& follow) const;

  // The walk of `entry` laid out flat, each rule given a dense number so
  // that an episode can remember rule outcomes in a small array.
  struct Candidate {
    const ServiceLineEntry* entry;
    uint32_t ruleSlot;
  };
  // Most gates begin with a row that asks whether a multi-valued item has
  // a value in a list (or, for an all-of row, the item or its earlier
  // coding), or that needs at least one such value to reach a positive
  // threshold. Such a row raises no error, so when no value of the item is
  // in the list at all the gate fails without a trace and the walk skips it
  // with one bit test. `item` and `old` index the walk's item sources; -1
  // for none.
  struct GateTest {
    int32_t item = -1;
    int32_t old = -1;
    uint32_t word = 0;
    uint64_t mask = 0;
  };
  struct Group {
    const ServiceLineGroup* group;
    const Rule* gate;
    uint32_t gateSlot;
    GateTest test;
    std::vector<Candidate> candidates;
  };
  // An item whose list bits gate tests read: the lists of all its values
  // or, for a single-valued one, of its value.
  struct ItemSource {
    std::string name;
    int32_t itemSlot;
    bool single;
  };
  struct Key {
    const std::string* name;
    std::vector<Group> groups;
  };

  const RuleEvaluator* evaluator = nullptr;
  // Points into ReferenceData::serviceLineRules; valid until the next Load().
  const TriggerKeyMap* entry = nullptr;
  // Built from `entry` by Prepare(); the rules point into
  // ReferenceData::rules.
  std::vector<Key> walk;
  std::size_t ruleSlots = 0;
  std::vector<ItemSource> itemSources;

  // Keys by the lists their gates test, so that an episode walks only the
  // keys one of whose gates may hold. A key with a gate that has no test
  // is always walked. keysOfLists[keyOffsets[s * listSlots + l] ..
  // keyOffsets[s * listSlots + l + 1]) are the keys, in ascending order,
  // with a gate testing list l of source s.
  std::size_t listSlots = 0;
  std::vector<uint64_t> alwaysWalked;
  std::vector<uint32_t> keyOffsets;
  std::vector<uint32_t> keysOfLists;
  // Per source, the keys with a gate testing it: all walked when an absent
  // single-valued source stands for every list.
  std::vector<std::vector<uint64_t>> keysOfSources;
  std::vector<uint64_t> everyList;

  // The test of `gate`, with the item sources it reads added to
  // itemSources; none (item -1) when its first row is not such a row.
  GateTest TestFor(const Rule* gate);
  void IndexKeys();
};

// Sets "DGVP" to the procedure with the highest "ProcHier" rank (earlier
// procedures win ties; rank -1 never wins). False, touching nothing, when
// `procedureHierarchy` is null. With `index` (which must index the lists
// `procedureHierarchy` is one of) ranks are looked up there.
bool DeriveDgvp(const NamedList* procedureHierarchy, Episode& episode,
                GroupingObserver* observer = nullptr,
                const CodeIndex* index = nullptr);

}  // namespace orvane

#endif  // ORVANE_MODES_SERVICE_LINE_ASSIGNER_H_
