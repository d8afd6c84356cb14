#ifndef ORVANE_RULES_EPISODE_VALIDATOR_H_
#define ORVANE_RULES_EPISODE_VALIDATOR_H_

#include <string>
#include <vector>

#include "records/field_catalogue.h"
#include "referencedata/reference_tables.h"

namespace orvane {

class ReferenceData;
struct GroupingRecord;

struct EpisodeValidatorEntry {
  std::string field;
  // Points into ReferenceData::validationLists(); valid until the next Load().
  const ValidationList* list = nullptr;
  bool allowBlank = false;
  FieldKind kind = FieldKind::Unknown;
  // The list's bit in the data's code index, or -1 to look in the list.
  int32_t validationBit = -1;
};

// Tests coded fields against validation lists: a required field must be
// present and non-empty, and every code given must be listed (exactly, byte
// for byte). Values are never changed. Built afresh at every preparation.
class EpisodeValidator {
 public:
  // `data` must outlive the validator.
  explicit EpisodeValidator(const ReferenceData& referenceData)
      : data(referenceData) {}

  // False (and the field stays unvalidated) when the list does not exist.
  bool RegisterField(const std::string& field, const std::string& listName,
                     bool allowBlank);

  // Appends "is blank" and "is invalid" errors in registration order and,
  // within a multi-valued field, in position order. True when it appended
  // none.
  bool Validate(GroupingRecord& record) const;

 private:
  bool Listed(const EpisodeValidatorEntry& entry,
              const std::string& value) const;

  const ReferenceData& data;
  std::vector<EpisodeValidatorEntry> entries;
};

}  // namespace orvane

#endif  // ORVANE_RULES_EPISODE_VALIDATOR_H_
