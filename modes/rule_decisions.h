#ifndef ORVANE_MODES_RULE_DECISIONS_H_
#define ORVANE_MODES_RULE_DECISIONS_H_

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>

#include "modes/entry_index.h"
#include "records/grouping_record.h"
#include "rules/rule_evaluator.h"

namespace orvane {

// Outcomes of the rules evaluated for one episode, by rule number, for the
// rules that reported nothing: one that reported is evaluated again, so
// that it reports again. Most episodes evaluate a handful of rules, so the
// memo is a short list that costs nothing to start; once it is full, further
// rules are simply evaluated again, with the same outcome.
class OutcomeMemo {
 public:
  const bool* Find(uint32_t rule) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (rules[i] == rule) return &outcomes[i];
    }
    return nullptr;
  }
  void Remember(uint32_t rule, bool holds) {
    if (count == kPlaces) return;
    rules[count] = rule;
    outcomes[count] = holds;
    ++count;
  }
  void Clear() { count = 0; }

 private:
  static constexpr std::size_t kPlaces = 32;

  uint32_t rules[kPlaces];
  bool outcomes[kPlaces];
  std::size_t count = 0;
};

// How the indexed walk decides an entry's gate or rule: by the index's
// verdict where it tells, else by evaluating the rule's rows, whose outcome
// is remembered unless the rule reported something (it must report again
// whenever it is evaluated again).
class RuleDecisions {
 public:
  RuleDecisions(const EntryIndex& walked, const RuleEvaluator& evaluating,
                Episode& decided, std::pmr::memory_resource* scratchMemory)
      : index(walked),
        evaluator(evaluating),
        episode(decided),
        memory(scratchMemory) {}

  bool Decide(EntryIndex::Verdict verdict, uint32_t number) {
    if (verdict != EntryIndex::Verdict::Evaluate) {
      return verdict == EntryIndex::Verdict::Holds;
    }
    if (const bool* known = memo.Find(number)) return *known;
    // The rules are read only here: most candidates are decided by the
    // index, and the rules lie scattered over more memory than the caches
    // hold.
    const EntryIndex::RuleRows& rule = index.RowsOf(number);
    if (!rule.present) return false;
    const std::size_t errorsBefore = episode.errors.size();
    // Most episodes evaluate no rule at all: the scratch is made for the
    // first that does.
    if (!scratch) scratch.emplace(episode, memory);
    const bool result =
        evaluator.EvaluateRows(episode, rule.rows, rule.count, *scratch);
    if (episode.errors.size() == errorsBefore) memo.Remember(number, result);
    return result;
  }

  // Later rules see the service line the walk has just appended.
  void ServiceLineAdded() {
    if (scratch) scratch->Forget("ServiceLine");
    memo.Clear();
  }

 private:
  const EntryIndex& index;
  const RuleEvaluator& evaluator;
  Episode& episode;
  std::pmr::memory_resource* memory;
  std::optional<EvaluationScratch> scratch;
  OutcomeMemo memo;
};

}  // namespace orvane

#endif  // ORVANE_MODES_RULE_DECISIONS_H_
