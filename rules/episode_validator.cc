/*
 * Checks a record's coded fields against named validation lists. RegisterField resolves the list,
 * the field's kind and the index bit once and stores them as an entry; Validate walks the entries
 * in registration order, asks Listed about the values and adds an error for each failure, without
 * stopping at the first. The entries point into the reference data, so fields must be registered
 * again after it is reloaded.
 */
#include "rules/episode_validator.h"

#include "records/grouping_record.h"
#include "referencedata/reference_data.h"

namespace orvane {

bool EpisodeValidator::RegisterField(const std::string& field,
                                     const std::string& listName,
                                     bool allowBlank) {
  auto list = data.validationLists().find(listName);
  if (list == data.validationLists().end()) return false;
  // The code index answers every code's validation lists with the look-up
  // that the rules make of it anyway; a list past its bits is asked itself.
  const int32_t bit = data.codeIndex().ValidationBit(&list->second);
  entries.push_back(EpisodeValidatorEntry{field, &list->second, allowBlank,
                                          FieldCatalogue::KindOf(field), bit});
  return true;
}

bool EpisodeValidator::Listed(const EpisodeValidatorEntry& entry,
                              const std::string& value) const {
  // A code the index does not know counts as unlisted. With bit 3, the word is shifted right by
  // three and its lowest bit is the answer.
  if (entry.validationBit >= 0) {
    const CodeMemberships* memberships = data.codeIndex().Find(value);
    return memberships != nullptr &&
           ((memberships->validationLists >> entry.validationBit) & 1u) != 0;
  }
  return entry.list->find(value) != entry.list->end();
}

bool EpisodeValidator::Validate(GroupingRecord& record) const {
  // Validation is the first to look up the record's codes; the grouping
  // that follows finds them in the cache.
  record.items.single.ForEach(
      [this](const auto& item) { data.codeIndex().Prefetch(item.second); });
  record.items.multi.ForEach([this](const auto& item) {
    for (const std::string& value : item.second)
      data.codeIndex().Prefetch(value);
  });
  bool verdict = true;
  for (const EpisodeValidatorEntry& entry : entries) {
    if (entry.kind == FieldKind::Single) {
      const std::string* value = record.items.FindSingle(entry.field);
      // An empty value counts as missing here, even when the list holds the empty code.
      if (value != nullptr && !value->empty()) {
        if (!Listed(entry, *value)) {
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
        // Where blanks are allowed, empty positions are skipped; otherwise they are looked up like
        // a code and, if unlisted, give an invalid error rather than a blank one.
        if (entry.allowBlank && value.empty()) continue;
        if (!Listed(entry, value)) {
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
