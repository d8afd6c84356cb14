#include "referencedata/reference_data.h"

#include <cstdint>
#include <vector>

#include "referencedata/reference_data_key.h"
#include "referencedata/reference_file_loaders.h"
#include "referencedata/reference_files.h"
#include "referencedata/side_task.h"

namespace orvane {
namespace {

// The numbers of ReferenceData::listSlots by the lists' addresses in one
// flat table: every row finds its list's number, and the map's nodes are
// scattered.
class ListNumbers {
 public:
  explicit ListNumbers(
      const boost::unordered_map<const NamedList*, int32_t>& slots) {
    std::size_t capacity = 16;
    while (capacity < 2 * slots.size()) capacity *= 2;
    places.assign(capacity, Place{nullptr, -1});
    mask = capacity - 1;
    for (const auto& [list, slot] : slots) {
      std::size_t at = PlaceOf(list);
      while (places[at].list != nullptr) at = (at + 1) & mask;
      places[at] = Place{list, slot};
    }
  }

  // The number of `list`, or -1 for none (and for no list).
  int32_t Find(const NamedList* list) const {
    if (list == nullptr) return -1;
    for (std::size_t at = PlaceOf(list);; at = (at + 1) & mask) {
      if (places[at].list == list) return places[at].slot;
      if (places[at].list == nullptr) return -1;
    }
  }

 private:
  struct Place {
    const NamedList* list;
    int32_t slot;
  };
  std::size_t PlaceOf(const NamedList* list) const {
    const auto address = reinterpret_cast<std::uintptr_t>(list);
    return static_cast<std::size_t>(
               (static_cast<uint64_t>(address) * 0x9E3779B97F4A7C15ull) >> 32) &
           mask;
  }

  std::vector<Place> places;
  std::size_t mask = 0;
};

}  // namespace

void ReferenceData::NumberRuleItems() {
  auto& listSlots = numbering.listSlots;
  listSlots.clear();
  for (const auto& named : tables.lists) {
    listSlots.emplace(&named.second, static_cast<int32_t>(listSlots.size()));
  }
  const ListNumbers listNumbers(listSlots);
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
