#ifndef ORVANE_MODES_SERVICE_LINE_ASSIGNER_H_
#define ORVANE_MODES_SERVICE_LINE_ASSIGNER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "modes/entry_index.h"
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
  // false without touching the episode when unprepared. With an observer,
  // takes the plain walk, which tries every group of every key in turn and
  // reports each step; without one, looks only at the entries the
  // episode's codes may choose (EntryIndex), with the same outcome and the
  // same errors.
  bool AssignServiceLines(Episode& episode,
                          GroupingObserver* observer = nullptr) const;

 private:
  // The walk of `entry` laid out flat, each rule given its number in
  // `index`, so that an episode can remember rule outcomes by number.
  struct Candidate {
    const ServiceLineEntry* entry;
    uint32_t rule;
  };
  struct Group {
    const ServiceLineGroup* group;
    uint32_t gateRule;
    std::vector<Candidate> candidates;
  };
  struct Key {
    const std::string* name;
    std::vector<Group> groups;
  };

  bool PlainWalk(Episode& episode, GroupingObserver& observer) const;
  bool IndexedWalk(Episode& episode) const;

  const RuleEvaluator* evaluator = nullptr;
  // Points into ReferenceData::serviceLineRules; valid until the next Load().
  const TriggerKeyMap* entry = nullptr;
  // Built from `entry` by Prepare(); the rules point into
  // ReferenceData::rules.
  std::vector<Key> walk;
  EntryIndex index;
};

}  // namespace orvane

#endif  // ORVANE_MODES_SERVICE_LINE_ASSIGNER_H_
