#include "modes/service_line_assigner.h"

#include "records/grouping_record.h"
#include "referencedata/reference_data.h"
#include "rules/code_to_group_lookup.h"

namespace orvane {

bool ServiceLineAssigner::Prepare(const RuleEvaluator& ruleEvaluator,
                                  const ReferenceData& data,
                                  const std::string& category) {
  evaluator = &ruleEvaluator;
  entry = nullptr;
  auto types = data.serviceLineRules.find(category);
  if (types == data.serviceLineRules.end()) return false;
  auto keys = types->second.find("Default");
  if (keys == types->second.end()) return false;
  entry = &keys->second;
  return true;
}

void ServiceLineAssigner::Clear() {
  evaluator = nullptr;
  entry = nullptr;
}

bool ServiceLineAssigner::AssignServiceLines(Episode& episode) const {
  if (evaluator == nullptr || entry == nullptr) return false;
  // Gates of many trigger keys test the same few codes; the scratch looks
  // each one up once.
  EvaluationScratch scratch(episode);
  for (const auto& [triggerKey, groups] : *entry) {
    const ServiceLineEntry* chosen = nullptr;
    for (const ServiceLineGroup& group : groups) {
      if (!evaluator->Evaluate(episode, group.gate, scratch)) continue;
      for (const ServiceLineEntry& candidate : group.entries) {
        if (evaluator->Evaluate(episode, candidate.rule, scratch)) {
          chosen = &candidate;
          break;
        }
      }
      if (chosen != nullptr) break;
    }
    if (chosen != nullptr) {
      episode.items.MultiFor("ServiceLine").push_back(chosen->serviceLine);
      // Rules may read "ServiceLine", which has just changed.
      scratch.Forget();
    }
  }
  return !episode.items.MultiFor("ServiceLine").empty();
}

bool DeriveDgvp(const NamedList* procedureHierarchy, Episode& episode) {
  if (procedureHierarchy == nullptr) return false;
  const auto& procedures = episode.items.MultiFor("Procedure");
  std::string& dgvp = episode.items.SingleFor("DGVP");
  int32_t best = -1;
  for (const std::string& code : procedures) {
    auto it = procedureHierarchy->find(code);
    if (it != procedureHierarchy->end() && it->second > best) {
      dgvp = code;
      best = it->second;
    }
  }
  return true;
}

}  // namespace orvane
