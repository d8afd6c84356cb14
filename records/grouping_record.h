#ifndef ORVANE_RECORDS_GROUPING_RECORD_H_
#define ORVANE_RECORDS_GROUPING_RECORD_H_

#include <vector>

#include "records/data_items.h"
#include "records/grouping_error.h"

namespace orvane {

// What a spell and an episode have in common. Copied and moved by value.
struct GroupingRecord {
  void AddError(GroupingError error) { errors.push_back(std::move(error)); }

  bool success = false;
  std::vector<GroupingError> errors;
  DataItems items;
};

struct Episode : GroupingRecord {};

// One hospital stay with its episodes, alive for one request. Not copyable:
// resultRecord may point at the spell itself or into `episodes`, so the
// episode list must not be resized once a mode has run.
struct Spell : GroupingRecord {
  Spell() = default;
  Spell(const Spell&) = delete;
  Spell& operator=(const Spell&) = delete;

  // The record whose success and output items the answer shows at spell
  // level: the spell itself, or one of its own episodes.
  GroupingRecord* resultRecord = this;
  std::vector<Episode> episodes;
};

}  // namespace orvane

#endif  // ORVANE_RECORDS_GROUPING_RECORD_H_
