#ifndef ORVANE_MODES_SERVICE_LINE_ASSIGNER_H_
#define ORVANE_MODES_SERVICE_LINE_ASSIGNER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "referencedata/reference_tables.h"

namespace orvane {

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
  struct Group {
    const ServiceLineGroup* group;
    const Rule* gate;
    uint32_t gateSlot;
    std::vector<Candidate> candidates;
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
};

// Sets "DGVP" to the procedure with the highest "ProcHier" rank (earlier
// procedures win ties; rank -1 never wins). False, touching nothing, when
// `procedureHierarchy` is null.
bool DeriveDgvp(const NamedList* procedureHierarchy, Episode& episode,
                GroupingObserver* observer = nullptr);

}  // namespace orvane

#endif  // ORVANE_MODES_SERVICE_LINE_ASSIGNER_H_
