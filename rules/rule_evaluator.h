#ifndef ORVANE_RULES_RULE_EVALUATOR_H_
#define ORVANE_RULES_RULE_EVALUATOR_H_

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered_map.hpp>

#include "records/field_catalogue.h"
#include "referencedata/code_index.h"
#include "referencedata/reference_tables.h"

namespace orvane {

class GroupingObserver;
class ReferenceData;
struct GroupingRecord;
struct RowOutcome;

// What the evaluation of one record has looked up so far: its items by name
// and their codes' memberships. Valid while the record's items stay as they
// are; Forget() after changing them. Used by one thread.
class EvaluationScratch {
 public:
  // The scratch's memory comes from `memory`: a walk gives it an arena on
  // its stack, so that the many small look-up lists cost no allocations.
  explicit EvaluationScratch(
      const GroupingRecord& evaluated,
      std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : record(evaluated), items(memory), bySlot(memory) {}
  EvaluationScratch(const EvaluationScratch&) = delete;
  EvaluationScratch& operator=(const EvaluationScratch&) = delete;

  void Forget() {
    items.clear();
    std::fill(bySlot.begin(), bySlot.end(), nullptr);
  }
  // Forget() for the items named `name` alone, after changing only them.
  void Forget(std::string_view name) {
    for (Item& item : items) {
      if (item.name == name) item.Refresh(record);
    }
  }

 private:
  friend class RuleEvaluator;

  struct Item {
    explicit Item(std::pmr::memory_resource* memory)
        : multiCodes(memory), listBits(memory) {}

    // Looks the item up again in `record`, forgetting what was resolved.
    void Refresh(const GroupingRecord& looked);

    std::string_view name;
    FieldKind kind = FieldKind::Unknown;
    const std::string* single = nullptr;
    const std::vector<std::string>* multi = nullptr;
    // Parallel to *multi once resolved.
    std::pmr::vector<const CodeMemberships*> multiCodes;
    // Once resolved, a bit for every list that one of the values is in.
    std::pmr::vector<uint64_t> listBits;
    const CodeMemberships* singleCodes = nullptr;
    bool multiResolved = false;
    bool singleResolved = false;
  };

  const GroupingRecord& record;
  // A deque, so that items found earlier stay put while more are added.
  std::pmr::deque<Item> items;
  // Items by number: the fixed names the evaluator reads, then the rows'
  // item numbers. Null where not looked up yet.
  std::pmr::vector<Item*> bySlot;
};

// Decides whether a rule holds for a record. A rule holds when every one of
// its rows holds; rows are evaluated in order and evaluation stops at the
// first that fails, so later rows raise no errors. A few row types append a
// message error to the record when an item they need is missing.
//
// Evaluate only reads the evaluator and the reference data, so one evaluator
// may serve any number of threads once prepared.
class RuleEvaluator {
 public:
  // The items the evaluator reads whatever the rows name: "DGVP" and
  // "Procedure" for the DGVP types, and the trigger of the relative types.
  static constexpr std::string_view kFixedItemNames[] = {
      "DGVP", "Procedure", "GateTriggerField", "GateTriggerPos"};
  RuleEvaluator() = default;
  RuleEvaluator(const RuleEvaluator&) = delete;
  RuleEvaluator& operator=(const RuleEvaluator&) = delete;

  // Takes the named lists "Approach" and "Site"; false when either is
  // missing. Answers from the code index of `data`. Everything is valid
  // until the next Load() of `data`.
  bool Prepare(const ReferenceData& data);

  // False for a null rule; true for a rule with no rows. The rule's rows
  // must name lists of the data last prepared with. `scratch` must be made
  // for `record` and carries look-ups over from earlier calls on the same
  // record. With `observer`, reports the rule, each row it evaluated and
  // what decided it.
  bool Evaluate(GroupingRecord& record, const Rule* rule,
                EvaluationScratch& scratch,
                GroupingObserver* observer = nullptr) const;
  // The rows rows[0 .. count) of a rule, as Evaluate() of that rule.
  bool EvaluateRows(GroupingRecord& record, const RuleDefinition* rows,
                    std::size_t count, EvaluationScratch& scratch) const;

  // True for the empty code and for any code in "Approach" or "Site".
  bool IsApproachOrSite(const std::string& code) const;

  // The index of the prepared data's codes; null before preparation.
  const CodeIndex* Index() const { return codeIndex; }

  // How many list numbers the prepared data has: rows' listSlot values and
  // the code index's list numbers below it are in use.
  std::size_t ListSlots() const { return listSlots; }

 private:
  using Item = EvaluationScratch::Item;

  // `name` must outlive the scratch (rows' names and constants do). `slot`
  // is the item's number in the scratch's bySlot, or -1 when it has none.
  Item& Find(EvaluationScratch& scratch, const std::string& name,
             int32_t slot) const;
  // The item of `name` as rows number it (`itemSlot`, or -1 for none);
  // the names the evaluator reads itself have items of their own.
  Item& FindItem(EvaluationScratch& scratch, const std::string& name,
                 int32_t itemSlot) const;
  Item& FindFixed(EvaluationScratch& scratch, int32_t slot) const;
  Item& FindRowItem(EvaluationScratch& scratch,
                    const RuleDefinition& row) const;
  // Sets the bit of every numbered list `memberships` has an entry in.
  void MarkLists(const CodeMemberships& memberships,
                 std::pmr::vector<uint64_t>& bits) const;
  // The row's multi-valued item when the record has it, whatever the
  // catalogue says of the name; null (noted as absent) otherwise.
  Item* MultiItem(EvaluationScratch& scratch, const RuleDefinition& row,
                  RowOutcome* detail) const;
  Item& FindByName(EvaluationScratch& scratch, const std::string& name) const;
  // `slot` as for Find(); a numbered item takes its kind from slotKinds.
  Item& NewItem(EvaluationScratch& scratch, const std::string& name,
                int32_t slot) const;
  const std::pmr::vector<const CodeMemberships*>& CodesOf(Item& item) const;
  const CodeMemberships* SingleCodesOf(Item& item) const;
  const CodeMemberships* MembershipsOf(const std::string& code) const;
  // The number the code of `memberships` has in `list`, or null when it is
  // not in it.
  const int32_t* NumberIn(const NamedList* list,
                          const CodeMemberships* memberships) const;
  bool IsApproachOrSite(const std::string& code,
                        const CodeMemberships* memberships) const;

  // Inlined into both loops of Evaluate(): it is the hot path's dispatch.
  __attribute__((always_inline)) inline bool EvaluateRow(
      GroupingRecord& record, const RuleDefinition& row,
      EvaluationScratch& scratch, RowOutcome* detail) const;
  bool DataItemInList(GroupingRecord& record, const RuleDefinition& row,
                      EvaluationScratch& scratch, RowOutcome* detail) const;
  bool AllDataItemInList(GroupingRecord& record, const RuleDefinition& row,
                         EvaluationScratch& scratch, RowOutcome* detail) const;
  bool DgvpInList(GroupingRecord& record, const RuleDefinition& row,
                  EvaluationScratch& scratch, RowOutcome* detail) const;
  bool NestedDataItemInList(const RuleDefinition& row,
                            EvaluationScratch& scratch,
                            RowOutcome* detail) const;
  bool NestedDgvpInList(GroupingRecord& record, const RuleDefinition& row,
                        EvaluationScratch& scratch, RowOutcome* detail) const;
  bool SumListValues(const RuleDefinition& row, bool distinct,
                     EvaluationScratch& scratch, RowOutcome* detail) const;
  bool RelDataItemInList(const RuleDefinition& row, EvaluationScratch& scratch,
                         RowOutcome* detail) const;
  bool NextDataItemInList(const RuleDefinition& row, EvaluationScratch& scratch,
                          RowOutcome* detail) const;
  // The row's multi-valued item and the trigger position, when
  // "GateTriggerField" names that item and "GateTriggerPos" holds a
  // position; null otherwise.
  Item* TriggeredItem(const RuleDefinition& row, EvaluationScratch& scratch,
                      RowOutcome* detail, int32_t& position) const;
  // False when no value of the item is in the row's list at all, which a
  // rule row can tell without walking the values; true when it cannot tell.
  bool MayBeListed(const Item& item, const RuleDefinition& row) const;
  // Range membership of a present multi-valued item.
  bool RangeHolds(Item& item, const RuleDefinition& row,
                  RowOutcome* detail) const;
  bool RangeMembership(const std::vector<std::string>& values,
                       const std::pmr::vector<const CodeMemberships*>& codes,
                       const RuleDefinition& row, RowOutcome* detail) const;

  // How many item numbers the rows of the prepared data use, and how many
  // list numbers.
  std::size_t itemSlots = 0;
  std::size_t listSlots = 0;
  // The catalogue's kind of every numbered item, looked up once here rather
  // than for every episode.
  std::vector<FieldKind> slotKinds;
  // Every code of every list of the prepared data; points into its
  // ReferenceData until the next Load(). Rows are answered from it, so they
  // must name lists of that data.
  const CodeIndex* codeIndex = nullptr;
};

}  // namespace orvane

#endif  // ORVANE_RULES_RULE_EVALUATOR_H_
