#include "rules/episode_validator.h"

#include "records/grouping_record.h"
#include "referencedata/reference_data.h"

namespace orvane {
namespace {

constexpr int32_t kIsBlank = 2;
constexpr int32_t kIsInvalid = 3;

}  // namespace

bool EpisodeValidator::RegisterField(const std::string& field,
                                     const std::string& listName,
                                     bool allowBlank) {
  auto list = data.validationLists.find(listName);
  if (list == data.validationLists.end()) return false;
  entries.push_back(EpisodeValidatorEntry{field, &list->second, allowBlank,
                                          FieldCatalogue::KindOf(field)});
  return true;
}

bool EpisodeValidator::Validate(GroupingRecord& record) const {
  bool verdict = true;
  for (const EpisodeValidatorEntry& entry : entries) {
    if (entry.kind == FieldKind::Single) {
      const std::string* value = record.items.FindSingle(entry.field);
      if (value != nullptr && !value->empty()) {
        if (entry.list->find(*value) == entry.list->end()) {
          record.AddError(GroupingError::ValueError(
              entry.field, *value, kIsInvalid, ErrorSection::Episode));
          verdict = false;
        }
      } else if (!entry.allowBlank) {
        record.AddError(GroupingError::ValueError(entry.field, "", kIsBlank,
                                                  ErrorSection::Episode));
        verdict = false;
      }
    } else if (entry.kind == FieldKind::Multi) {
      const auto* values = record.items.FindMulti(entry.field);
      if (values == nullptr) {
        if (!entry.allowBlank) {
          record.AddError(
              GroupingError::PositionError(entry.field, "", 0, kIsBlank));
          verdict = false;
        }
        continue;
      }
      for (std::size_t k = 0; k < values->size(); ++k) {
        const std::string& value = (*values)[k];
        if (entry.allowBlank && value.empty()) continue;
        if (entry.list->find(value) == entry.list->end()) {
          record.AddError(GroupingError::PositionError(
              entry.field, value, static_cast<int32_t>(k), kIsInvalid));
          verdict = false;
        }
      }
    }
  }
  return verdict;
}

}  // namespace orvane
