#ifndef ORVANE_MODES_SERVICE_LINE_ASSIGNER_H_
#define ORVANE_MODES_SERVICE_LINE_ASSIGNER_H_

#include <string>

#include "referencedata/reference_tables.h"

namespace orvane {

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
  bool AssignServiceLines(Episode& episode) const;

 private:
  const RuleEvaluator* evaluator = nullptr;
  // Points into ReferenceData::serviceLineRules; valid until the next Load().
  const TriggerKeyMap* entry = nullptr;
};

// Sets "DGVP" to the procedure with the highest "ProcHier" rank (earlier
// procedures win ties; rank -1 never wins). False, touching nothing, when
// `procedureHierarchy` is null.
bool DeriveDgvp(const NamedList* procedureHierarchy, Episode& episode);

}  // namespace orvane

#endif  // ORVANE_MODES_SERVICE_LINE_ASSIGNER_H_
