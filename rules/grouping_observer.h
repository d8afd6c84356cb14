#ifndef ORVANE_RULES_GROUPING_OBSERVER_H_
#define ORVANE_RULES_GROUPING_OBSERVER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "referencedata/reference_tables.h"

namespace orvane {

struct GroupingRecord;

// What decided one rule row.
struct RowOutcome {
  bool holds = false;
  // The code that decided the row and its position among the item's values
  // (from 1; for the trigger types the 0-based position of the code tested).
  const std::string* code = nullptr;
  int64_t position = 0;
  // The sum reached (sum types), or the level reached (nested types).
  std::optional<int64_t> sum;
  std::optional<int64_t> level;
  // The chain levels collected (NestedDataItemInList).
  std::vector<int32_t> levels;
  // The trigger position used (RelDataItemInList, NextDataItemInList).
  std::optional<int32_t> triggerPosition;
  // Why the row could not look at its values, when it could not.
  const char* note = nullptr;
};

// Follows one grouping as it happens, for explaining it. Every callback has
// an empty default. An observer is handed down the call that groups one
// spell and used by that call's thread only; without one, grouping does no
// extra work beyond testing the pointer.
class GroupingObserver {
 public:
  virtual ~GroupingObserver() = default;

  // Episode `index` of the spell is about to be checked and grouped.
  virtual void EpisodeStarted(std::size_t /*index*/) {}
  // A check ran on `record`; the errors from `firstError` on are its own.
  virtual void Checked(const char* /*check*/, const GroupingRecord& /*record*/,
                       std::size_t /*firstError*/, bool /*passed*/) {}
  // "DGVP": one procedure considered, with its rank (null when unranked).
  virtual void DgvpCandidate(const std::string& /*code*/,
                             const int32_t* /*rank*/, bool /*takesTheLead*/) {}

  virtual void TriggerKeyStarted(const std::string& /*key*/) {}
  // A group's gate was evaluated.
  virtual void GateTried(const ServiceLineGroup& /*group*/, bool /*holds*/) {}
  virtual void EntryTried(const ServiceLineEntry& /*entry*/, bool /*holds*/) {}
  // The key's walk ended; `chosen` is null when no entry was chosen.
  virtual void TriggerKeyFinished(const std::string& /*key*/,
                                  const ServiceLineEntry* /*chosen*/) {}

  // A rule is about to be evaluated, or its earlier outcome reused.
  virtual void RuleStarted(const Rule& /*rule*/) {}
  virtual void RuleRemembered(const Rule& /*rule*/, bool /*holds*/) {}
  virtual void RowEvaluated(const Rule& /*rule*/, std::size_t /*row*/,
                            const RowOutcome& /*outcome*/) {}
  virtual void RuleFinished(const Rule& /*rule*/, bool /*holds*/) {}

  // The episodes are done; what follows is about the spell.
  virtual void SpellStarted() {}
  // Dominance at `level` ("episode" or "spell"): a candidate service line of
  // episode `episode` with its rank (null when unranked).
  virtual void DominanceCandidate(const char* /*level*/,
                                  std::size_t /*episode*/,
                                  const std::string& /*code*/,
                                  const int32_t* /*rank*/,
                                  bool /*takesTheLead*/) {}
  virtual void DominanceEpisodeSkipped(std::size_t /*episode*/,
                                       const char* /*reason*/) {}
  // The record's dominant service line before its output code (null when
  // none was chosen), its programme of care (null when the table lacks it).
  virtual void ProgrammeOfCare(const GroupingRecord& /*record*/,
                               const std::string& /*serviceLine*/,
                               const std::string* /*programme*/) {}
  virtual void OutputCode(const GroupingRecord& /*record*/,
                          const std::string& /*code*/,
                          const std::string* /*outputCode*/) {}
};

}  // namespace orvane

#endif  // ORVANE_RULES_GROUPING_OBSERVER_H_
