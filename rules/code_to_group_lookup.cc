/*
 * Evaluates grouping rules against a record. Prepare stores pointers to two named lists; Evaluate
 * then walks a rule's rows and EvaluateRow hands each to the check for its type. The checks look
 * the record's codes up in the row's own list, whose numbers serve as weights or as levels of a
 * nested chain. Some checks look at a range of positions, while two others start from the trigger
 * position kept in the record. IsApproachOrSite decides whether a code may continue a chain or a
 * run after the trigger.
 */
#include "rules/code_to_group_lookup.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/unordered_set.hpp>

#include "records/field_catalogue.h"
#include "records/grouping_record.h"
#include "referencedata/reference_data.h"

namespace orvane {
namespace {

constexpr std::string_view kMissingField = "Episode does not contain field: ";
constexpr std::string_view kMissingDgvp =
    "Episode does not contain field DGVP ";

// A row without a list behaves as one with an empty list.
const int32_t* NumberOf(const RuleDefinition& row, const std::string& code) {
  if (row.list == nullptr) return nullptr;
  auto it = row.list->find(code);
  return it == row.list->end() ? nullptr : &it->second;
}

bool InList(const RuleDefinition& row, const std::string& code) {
  return row.list != nullptr && row.list->find(code) != row.list->end();
}

// Whether a value numbered firstPosition..lastPosition (from 1) is listed.
bool RangeMembership(const std::vector<std::string>& values,
                     const RuleDefinition& row) {
  // Positions are counted from 1 and both ends are included: with range 2 to 3 and values A, B, C,
  // D, only B and C are looked up.
  int64_t number = 0;
  for (const std::string& value : values) {
    ++number;
    if (number < row.firstPosition) continue;
    if (number > row.lastPosition) return false;
    if (InList(row, value)) return true;
  }
  return false;
}

void AddMessage(GroupingRecord& record, std::string_view field,
                std::string_view prefix) {
  std::string message;
  message.reserve(prefix.size() + field.size());
  message.append(prefix).append(field);
  record.AddError(GroupingError::MessageError(field, message));
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Optional white space, an optional sign, decimal digits, stopping at the
// first other character. Nothing when there are no digits or the number
// leaves the signed 32-bit range.
std::optional<int32_t> ParseTriggerPosition(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  std::size_t i = 0;
  const std::size_t n = text->size();
  while (i < n && IsBlank((*text)[i])) ++i;
  bool negative = false;
  if (i < n && ((*text)[i] == '+' || (*text)[i] == '-')) {
    negative = (*text)[i] == '-';
    ++i;
  }
  const std::size_t firstDigit = i;
  int64_t value = 0;
  while (i < n && (*text)[i] >= '0' && (*text)[i] <= '9') {
    value = value * 10 + ((*text)[i] - '0');
    // One more than INT32_MAX is let through because the sign is applied later: "-2147483648" is
    // accepted, while "2147483648" is refused at the final range test. Stopping here also keeps a
    // long run of digits from overflowing the 64-bit value.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
    ++i;
  }
  if (i == firstDigit) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

bool RuleEvaluator::Prepare(const ReferenceData& data) {
  // Emptied first so that a repeated Prepare does not keep pointers into lists from an earlier
  // load.
  approachSiteLists.clear();
  auto approach = data.lists.find("Approach");
  if (approach == data.lists.end()) return false;
  approachSiteLists.push_back(&approach->second);
  auto site = data.lists.find("Site");
  if (site == data.lists.end()) return false;
  approachSiteLists.push_back(&site->second);
  return true;
}

bool RuleEvaluator::IsApproachOrSite(const std::string& code) const {
  // An empty code counts, so a blank position does not by itself break a nested chain or end the
  // run after a trigger.
  if (code.empty()) return true;
  for (const NamedList* list : approachSiteLists) {
    if (list->find(code) != list->end()) return true;
  }
  return false;
}

bool RuleEvaluator::Evaluate(GroupingRecord& record, const Rule* rule) const {
  if (rule == nullptr) return false;
  for (const RuleDefinition& row : *rule) {
    if (!EvaluateRow(record, row)) return false;
  }
  return true;
}

bool RuleEvaluator::EvaluateRow(GroupingRecord& record,
                                const RuleDefinition& row) const {
  switch (row.type) {
    case RuleType::DataItemInList:
      return DataItemInList(record, row);
    case RuleType::NestedDataItemInList:
      return NestedDataItemInList(record, row);
    case RuleType::DGVPInList:
      return DgvpInList(record, row);
    case RuleType::NestedDGVPInList:
      return NestedDgvpInList(record, row);
    case RuleType::True:
      return true;
    case RuleType::SumListValues:
      return SumListValues(record, row, false);
    case RuleType::SumDistinctValues:
      return SumListValues(record, row, true);
    case RuleType::RelDataItemInList:
      return RelDataItemInList(record, row);
    case RuleType::AllDataItemInList:
      return AllDataItemInList(record, row);
    case RuleType::NextDataItemInList:
      return NextDataItemInList(record, row);
  }
  return false;
}

bool RuleEvaluator::DataItemInList(GroupingRecord& record,
                                   const RuleDefinition& row) const {
  switch (FieldCatalogue::KindOf(row.dataItem)) {
    case FieldKind::Single: {
      const std::string* value = record.items.FindSingle(row.dataItem);
      if (value == nullptr) {
        // Only a missing single-valued item is reported; a missing multi-valued one fails the row
        // without an error.
        AddMessage(record, row.dataItem, kMissingField);
        return false;
      }
      return InList(row, *value);
    }
    case FieldKind::Multi: {
      const auto* values = record.items.FindMulti(row.dataItem);
      return values != nullptr && RangeMembership(*values, row);
    }
    case FieldKind::Unknown:
      break;
  }
  return false;
}

bool RuleEvaluator::AllDataItemInList(GroupingRecord& record,
                                      const RuleDefinition& row) const {
  if (FieldCatalogue::KindOf(row.dataItem) != FieldKind::Multi) {
    return DataItemInList(record, row);
  }
  const auto* values = record.items.FindMulti(row.dataItem);
  if (values != nullptr && RangeMembership(*values, row)) return true;
  // The earlier coding of the same item, which arrives with the request.
  std::string oldName;
  // Room for the suffix: "Procedure" becomes "ProcedureOld". The row's position range applies to
  // this item afresh.
  oldName.reserve(row.dataItem.size() + 3);
  oldName.append(row.dataItem).append("Old");
  const auto* oldValues = record.items.FindMulti(oldName);
  return oldValues != nullptr && RangeMembership(*oldValues, row);
}

bool RuleEvaluator::DgvpInList(GroupingRecord& record,
                               const RuleDefinition& row) const {
  const std::string* dgvp = record.items.FindSingle("DGVP");
  if (dgvp == nullptr) {
    AddMessage(record, row.dataItem, kMissingDgvp);
    return false;
  }
  return InList(row, *dgvp);
}

bool RuleEvaluator::SumListValues(const GroupingRecord& record,
                                  const RuleDefinition& row,
                                  bool distinct) const {
  const auto* values = record.items.FindMulti(row.dataItem);
  if (values == nullptr) return false;
  // 64 bits: a sum of many large weights must not wrap.
  int64_t sum = 0;
  // Holds views of the record's own strings, which stay unchanged throughout the loop.
  boost::unordered_set<std::string_view> seen;
  int64_t number = 0;
  for (const std::string& value : *values) {
    ++number;
    if (number < row.firstPosition) continue;
    if (number > row.lastPosition) break;
    if (distinct && !seen.insert(value).second) continue;
    // Unlisted values add nothing. With A weighing 2 and B weighing 3, the values A, A, B sum to
    // 7, or to 5 when distinct.
    if (const int32_t* weight = NumberOf(row, value)) sum += *weight;
  }
  // A threshold of 0 is met even when no value in range is listed, provided the item is present.
  return sum >= row.threshold;
}

bool RuleEvaluator::NestedDataItemInList(const GroupingRecord& record,
                                         const RuleDefinition& row) const {
  const auto* values = record.items.FindMulti(row.dataItem);
  if (values == nullptr) return false;
  // A negative threshold is never met; 0 is met at the first value in range.
  const uint64_t needed =
      static_cast<uint64_t>(static_cast<int64_t>(row.threshold));
  // The distinct levels gathered by the current chain; empty exactly while depth is 1. Levels
  // after the first may come in any order. With threshold 3 and P, S, T numbered 1, 2, 3, where S
  // and T are approach or site codes, both P, S, T and P, T, S reach three levels and hold.
  boost::unordered_set<int32_t> levels;
  int32_t depth = 1;
  int64_t number = 0;
  for (const std::string& value : *values) {
    ++number;
    if (number < row.firstPosition) continue;
    if (number > row.lastPosition) return false;
    bool startChain = true;
    if (depth > 1) {
      startChain = false;
      const int32_t* level = nullptr;
      // Any other code ends the chain, but is itself tried as the start of the next one below.
      if (!IsApproachOrSite(value)) {
        startChain = true;
      } else if ((level = NumberOf(row, value)) != nullptr &&
                 *level <= row.threshold) {
        // A level met twice ends the chain: P, S, S clears the set, and the second S, being level
        // 2, cannot start a new one.
        if (levels.count(*level) != 0) {
          startChain = true;
        } else {
          levels.insert(*level);
          ++depth;
        }
      }
      // An approach or site code that is unlisted or numbered above the threshold leaves
      // startChain false, so the chain goes on past it.
      if (startChain) {
        levels.clear();
        depth = 1;
      }
    }
    if (startChain) {
      const int32_t* level = NumberOf(row, value);
      if (level != nullptr && *level == 1) {
        levels.insert(1);
        depth = 2;
      }
    }
    if (static_cast<uint64_t>(levels.size()) >= needed) return true;
  }
  return false;
}

bool RuleEvaluator::NestedDgvpInList(GroupingRecord& record,
                                     const RuleDefinition& row) const {
  const std::string* dgvp = record.items.FindSingle("DGVP");
  const auto* procedures = record.items.FindMulti("Procedure");
  if (dgvp == nullptr || procedures == nullptr) {
    AddMessage(record, row.dataItem, kMissingDgvp);
    return false;
  }
  // The level wanted next. Unlike in NestedDataItemInList, levels must come in order: with
  // threshold 2, the primary procedure numbered 1 raises it to 2, a following approach or site
  // code numbered 2 raises it to 3, and 3 > 2 holds. Approach or site codes with another number
  // are passed over.
  int64_t level = 1;
  bool seen = false;
  int64_t number = 0;
  for (const std::string& procedure : *procedures) {
    ++number;
    if (number < row.firstPosition) continue;
    if (number > row.lastPosition) return false;
    const bool isDgvp = procedure == *dgvp;
    if (isDgvp) {
      // A second occurrence of the primary procedure ends the scan.
      if (seen) return false;
      seen = true;
    }
    bool fromStart = level < 2;
    if (!fromStart) {
      if (IsApproachOrSite(procedure)) {
        const int32_t* n = NumberOf(row, procedure);
        if (n != nullptr && *n == level) ++level;
      } else {
        // A chain broken here cannot start again: level 2 or more means the primary procedure has
        // been seen, and its next occurrence in range ends the scan.
        level = 1;
        fromStart = true;
      }
    }
    if (fromStart && isDgvp) {
      const int32_t* n = NumberOf(row, procedure);
      if (n != nullptr && *n == 1) level = 2;
    }
    if (level > row.threshold) return true;
  }
  return false;
}

bool RuleEvaluator::RelDataItemInList(const GroupingRecord& record,
                                      const RuleDefinition& row) const {
  if (FieldCatalogue::KindOf(row.dataItem) != FieldKind::Multi) return false;
  const auto* values = record.items.FindMulti(row.dataItem);
  if (values == nullptr) return false;
  const std::string* field = record.items.FindSingle("GateTriggerField");
  if (field == nullptr ? !row.dataItem.empty() : *field != row.dataItem) {
    return false;
  }
  const std::optional<int32_t> pos =
      ParseTriggerPosition(record.items.FindSingle("GateTriggerPos"));
  if (!pos) return false;
  // Only the approach-or-site codes right after the trigger count.
  for (std::size_t k = 0; k < values->size(); ++k) {
    // GateTriggerPos counts from 0. With position 1 and values P, Q, S, T, R, the run starts at S;
    // it ends in failure at the first code that is not approach or site. A negative position
    // starts at the first value.
    if (static_cast<int64_t>(k) <= *pos) continue;
    const std::string& value = (*values)[k];
    if (!IsApproachOrSite(value)) return false;
    if (InList(row, value)) return true;
  }
  return false;
}

bool RuleEvaluator::NextDataItemInList(const GroupingRecord& record,
                                       const RuleDefinition& row) const {
  if (FieldCatalogue::KindOf(row.dataItem) != FieldKind::Multi) return false;
  const auto* values = record.items.FindMulti(row.dataItem);
  if (values == nullptr) return false;
  const std::string* field = record.items.FindSingle("GateTriggerField");
  if (field == nullptr ? !row.dataItem.empty() : *field != row.dataItem) {
    return false;
  }
  const std::optional<int32_t> pos =
      ParseTriggerPosition(record.items.FindSingle("GateTriggerPos"));
  if (!pos) return false;
  // Widened before adding, so INT32_MAX does not overflow; a position below -1 is raised to the
  // first value.
  const int64_t next = std::max<int64_t>(int64_t{*pos} + 1, 0);
  if (next >= static_cast<int64_t>(values->size())) return false;
  // Only this one value counts, and it need not be an approach or site code, unlike in
  // RelDataItemInList.
  return InList(row, (*values)[static_cast<std::size_t>(next)]);
}

}  // namespace orvane
