#ifndef ORVANE_RULES_CODE_TO_GROUP_LOOKUP_H_
#define ORVANE_RULES_CODE_TO_GROUP_LOOKUP_H_

#include <string>
#include <vector>

#include "referencedata/reference_tables.h"

namespace orvane {

class ReferenceData;
struct GroupingRecord;

// Decides whether a rule holds for a record. A rule holds when every one of
// its rows holds; rows are evaluated in order and evaluation stops at the
// first that fails, so later rows raise no errors. A few row types append a
// message error to the record when an item they need is missing.
//
// Evaluate only reads the evaluator and the reference data, so one evaluator
// may serve any number of threads once prepared.
class RuleEvaluator {
 public:
  // Takes the named lists "Approach" and "Site"; false when either is
  // missing. The references are valid until the next Load() of `data`.
  bool Prepare(const ReferenceData& data);

  // False for a null rule; true for a rule with no rows.
  bool Evaluate(GroupingRecord& record, const Rule* rule) const;

  // True for the empty code and for any code in "Approach" or "Site".
  bool IsApproachOrSite(const std::string& code) const;

 private:
  bool EvaluateRow(GroupingRecord& record, const RuleDefinition& row) const;
  bool DataItemInList(GroupingRecord& record, const RuleDefinition& row) const;
  bool AllDataItemInList(GroupingRecord& record,
                         const RuleDefinition& row) const;
  bool DgvpInList(GroupingRecord& record, const RuleDefinition& row) const;
  bool NestedDataItemInList(const GroupingRecord& record,
                            const RuleDefinition& row) const;
  bool NestedDgvpInList(GroupingRecord& record,
                        const RuleDefinition& row) const;
  bool SumListValues(const GroupingRecord& record, const RuleDefinition& row,
                     bool distinct) const;
  bool RelDataItemInList(const GroupingRecord& record,
                         const RuleDefinition& row) const;
  bool NextDataItemInList(const GroupingRecord& record,
                          const RuleDefinition& row) const;

  // "Approach" then "Site"; point into ReferenceData::lists and are valid
  // until the next Load(). Empty before preparation.
  std::vector<const NamedList*> approachSiteLists;
};

}  // namespace orvane

#endif  // ORVANE_RULES_CODE_TO_GROUP_LOOKUP_H_
