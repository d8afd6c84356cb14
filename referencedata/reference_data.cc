#include "referencedata/reference_data.h"

#include "referencedata/reference_data_key.h"
#include "referencedata/reference_file_loaders.h"
#include "referencedata/side_task.h"

namespace orvane {

void ReferenceData::NumberRuleItems() {
  listSlots.clear();
  for (const auto& named : lists) {
    listSlots.emplace(&named.second, static_cast<int32_t>(listSlots.size()));
  }
  CodeMap<int32_t> slots;
  ruleItemNames.clear();
  ruleItemReadsOld.clear();
  for (auto& [id, rule] : rules) {
    for (RuleDefinition& row : rule) {
      const auto [at, added] =
          slots.emplace(row.dataItem, static_cast<int32_t>(slots.size()));
      row.itemSlot = at->second;
      if (added) {
        ruleItemNames.push_back(row.dataItem);
        ruleItemReadsOld.push_back(false);
      }
      if (row.type == RuleType::AllDataItemInList) {
        ruleItemReadsOld[static_cast<std::size_t>(row.itemSlot)] = true;
      }
      auto list = listSlots.find(row.list);
      row.listSlot = list == listSlots.end() ? -1 : list->second;
    }
  }
  ruleItemSlots = slots.size();
  codeIndex.Build(*this);
}

std::string_view ReferenceDataKey() {
  return std::string_view(reinterpret_cast<const char*>(kReferenceDataKeyBytes),
                          kReferenceDataKeyLength);
}

bool ReferenceData::Load(const std::string& folder) {
  return Load(folder, ReferenceDataKey());
}

bool ReferenceData::Load(const std::string& folder, std::string_view key) {
  // Every file is loaded whatever became of the ones before it. The
  // validation lists are needed only by the code index, and the numbering
  // of the rules only by the modes, so each is made beside the loads that
  // need nothing of it.
  ruleItemSlots = 0;
  ruleItemNames.clear();
  ruleItemReadsOld.clear();
  listSlots.clear();
  codeIndex.Clear();
  std::future<bool> validation = StartBeside([this, &folder, key] {
    return LoadValidationLists(folder + "ValidationLists.csv.enc", key,
                               validationLists);
  });
  bool ok = LoadNamedLists(folder + "Lists.csv.enc", key, lists);
  ok = LoadRuleDefinitions(folder + "RuleDefs.csv.enc", key, lists, rules,
                           &ruleIds) &&
       ok;
  ok = validation.get() && ok;
  // Numbering writes only the rows' own numbers, which the trigger loader
  // never reads: it only finds rules by id.
  std::future<void> numbering = StartBeside([this] { NumberRuleItems(); });
  ok = LoadServiceLineRules(folder + "TriggerAndRulesToHrg.csv.enc", key,
                            ruleIds, serviceLineRules) &&
       ok;
  ok = LoadServiceLineMap(folder + "ServiceLineToNPoC.csv.enc", key,
                          serviceLineToNpoc) &&
       ok;
  ok = LoadServiceLineMap(folder + "ServiceLineToOutputCode.csv.enc", key,
                          serviceLineToOutputCode) &&
       ok;
  numbering.get();
  return ok;
}

}  // namespace orvane
