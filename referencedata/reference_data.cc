#include "referencedata/reference_data.h"

#include <cstdint>
#include <vector>

#include "referencedata/pointer_numbers.h"
#include "referencedata/reference_data_key.h"
#include "referencedata/reference_file_loaders.h"
#include "referencedata/reference_files.h"
#include "referencedata/side_task.h"

namespace orvane {

void ReferenceData::NumberRuleItems() {
  auto& listSlots = numbering.listSlots;
  listSlots.clear();
  for (const auto& named : tables.lists) {
    listSlots.emplace(&named.second, static_cast<int32_t>(listSlots.size()));
  }
  PointerNumbers<NamedList, int32_t> listNumbers(listSlots.size(), -1);
  for (const auto& [list, slot] : listSlots) listNumbers.For(list) = slot;
  CodeMap<int32_t> slots;
  numbering.itemNames.clear();
  numbering.itemReadsOld.clear();
  // The numbers follow the map's order of the rules, whose nodes and rows
  // lie scattered over the heap: the rows of each rule are taken in that
  // order first, in one walk of the nodes, so that each rule's rows can be
  // fetched a few rules ahead of their turn and no node is read again.
  struct Rows {
    RuleDefinition* first;
    std::size_t count;
  };
  std::vector<Rows> inOrder;
  inOrder.reserve(tables.rules.size());
  for (auto& named : tables.rules) {
    inOrder.push_back(Rows{named.second.data(), named.second.size()});
  }
  constexpr std::size_t kAhead = 8;
  for (std::size_t r = 0; r < inOrder.size(); ++r) {
    if (r + kAhead < inOrder.size() && inOrder[r + kAhead].count > 0) {
      const Rows& ahead = inOrder[r + kAhead];
      __builtin_prefetch(ahead.first);
      __builtin_prefetch(ahead.first + ahead.count - 1);
    }
    const Rows& rows = inOrder[r];
    for (std::size_t k = 0; k < rows.count; ++k) {
      RuleDefinition& row = rows.first[k];
      const auto [at, added] =
          slots.emplace(row.dataItem, static_cast<int32_t>(slots.size()));
      row.itemSlot = at->second;
      if (added) {
        numbering.itemNames.push_back(row.dataItem);
        numbering.itemReadsOld.push_back(false);
      }
      if (row.type == RuleType::AllDataItemInList) {
        numbering.itemReadsOld[static_cast<std::size_t>(row.itemSlot)] = true;
      }
      row.listSlot = listNumbers.Find(row.list);
    }
  }
  index.Build(*this);
}

std::string_view ReferenceDataKey() {
  return std::string_view(reinterpret_cast<const char*>(kReferenceDataKeyBytes),
                          kReferenceDataKeyLength);
}

bool ReferenceData::Load(const std::string& folder) {
  return Load(folder, ReferenceDataKey());
}

bool ReferenceData::Load(const std::string& folder, std::string_view key,
                         LoadReporter* reporter) {
  // Every file is loaded whatever became of the ones before it. The
  // validation lists are needed only by the code index, and the numbering
  // of the rules only by the modes, so each is made beside the loads that
  // need nothing of it; a reporter hears of the files one after another,
  // so with one the validation lists are loaded first, on this thread.
  numbering = Numbering();
  index.Clear();
  auto loadValidation = [this, &folder, key, reporter] {
    return LoadValidationLists(folder + kValidationListsFile.name, key,
                               tables.validationLists, reporter);
  };
  bool validated = false;
  std::future<bool> validation;
  if (reporter != nullptr) {
    validated = loadValidation();
  } else {
    validation = StartBeside(loadValidation);
  }
  bool ok =
      LoadNamedLists(folder + kListsFile.name, key, tables.lists, reporter);
  ok = LoadRuleDefinitions(folder + kRuleDefsFile.name, key, tables.lists,
                           tables.rules, &ruleIds, reporter) &&
       ok;
  ok = (validation.valid() ? validation.get() : validated) && ok;
  // Numbering writes only the rows' own numbers, which the trigger loader
  // never reads: it only finds rules by id.
  std::future<void> numbered = StartBeside([this] { NumberRuleItems(); });
  ok = LoadServiceLineRules(folder + kTriggerRulesFile.name, key, ruleIds,
                            tables.serviceLineRules, reporter) &&
       ok;
  ok = LoadServiceLineMap(folder + kServiceLineToNpocFile.name, key,
                          kServiceLineToNpocFile, tables.serviceLineToNpoc,
                          reporter) &&
       ok;
  ok = LoadServiceLineMap(folder + kServiceLineToOutputCodeFile.name, key,
                          kServiceLineToOutputCodeFile,
                          tables.serviceLineToOutputCode, reporter) &&
       ok;
  numbered.get();
  return ok;
}

}  // namespace orvane
