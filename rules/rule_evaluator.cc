/*
 * Decides whether a rule holds for one episode by running its rows in order, each testing the
 * codes of a record item against the row's list. Prepare must run first: it takes the item
 * numbering, the field kinds and the code index from the reference data, which has to stay alive
 * while the evaluator uses it. Looked-up items and the list memberships of their codes are kept in
 * the EvaluationScratch, so rows reading the same item share that work. Rows that miss a required
 * item add message errors to the record. When an observer is given, the row functions also fill a
 * RowOutcome; otherwise that pointer is null.
 */
#include "rules/rule_evaluator.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "records/field_catalogue.h"
#include "records/grouping_record.h"
#include "referencedata/reference_data.h"
#include "referencedata/reference_files.h"
#include "rules/grouping_observer.h"

namespace orvane {
namespace {

// AddMessage appends the field name straight after these prefixes, so the trailing space is part
// of the message.
constexpr std::string_view kMissingField = "Episode does not contain field: ";
constexpr std::string_view kMissingDgvp =
    "Episode does not contain field DGVP ";

// The memberships of a code that is in no list.
const CodeMemberships kInNoList;

// The items the evaluator reads by fixed name have the first numbers.
constexpr int32_t kDgvpSlot = 0;
constexpr int32_t kProcedureSlot = 1;
constexpr int32_t kTriggerFieldSlot = 2;
constexpr int32_t kTriggerPosSlot = 3;
// FindItem shifts a row's own item number up by this amount: row item 0 uses place 4 of slotKinds
// and of the scratch's bySlot.
constexpr int32_t kFixedSlots = 4;

// Built during library initialisation, before any export can be called.
const std::string kFixedNames[kFixedSlots] = {
    std::string(RuleEvaluator::kFixedItemNames[kDgvpSlot]),
    std::string(RuleEvaluator::kFixedItemNames[kProcedureSlot]),
    std::string(RuleEvaluator::kFixedItemNames[kTriggerFieldSlot]),
    std::string(RuleEvaluator::kFixedItemNames[kTriggerPosSlot])};
// A name added to kFixedItemNames without a slot here stops the build instead of shifting the row
// items onto it.
static_assert(std::size(RuleEvaluator::kFixedItemNames) == kFixedSlots);

const std::string& FixedName(int32_t slot) {
  return kFixedNames[static_cast<std::size_t>(slot)];
}

void AddMessage(GroupingRecord& record, std::string_view field,
                std::string_view prefix) {
  // A message error, made where it is kept, in the room an earlier request
  // left.
  GroupingError& error = record.errors.emplace_back();
  // assign() replaces the whole string, so text left in a reused element cannot end up in the new
  // message.
  error.field.assign(field);
  error.text.assign(prefix).append(field);
}

// The characters std::isspace accepts in the C locale, tested without depending on the current
// locale or on the sign of char.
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
  // At most one sign is taken: "+-5" has no digit after its first sign and gives nothing.
  if (i < n && ((*text)[i] == '+' || (*text)[i] == '-')) {
    negative = (*text)[i] == '-';
    ++i;
  }
  const std::size_t firstDigit = i;
  int64_t value = 0;
  while (i < n && (*text)[i] >= '0' && (*text)[i] <= '9') {
    value = value * 10 + ((*text)[i] - '0');
    // The limit is one above INT32_MAX so that the digits of "-2147483648" get through; a positive
    // 2147483648 is turned down by the range check below. Testing after each digit also keeps a
    // long run of digits from overflowing the 64-bit value.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
    ++i;
  }
  // " 12abc" gives 12, while "", "-" and "abc" end here without a number.
  if (i == firstDigit) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// A small set that stays on the stack for the usual handful of elements.
template <typename T>
class SmallSet {
 public:
  // Returns false and changes nothing when the value is already there. The first 24 values go into
  // the array and later ones into the vector; `count` covers both.
  bool Insert(const T& value) {
    if (Contains(value)) return false;
    if (count < kInline) {
      inlineValues[count] = value;
    } else {
      overflow.push_back(value);
    }
    ++count;
    return true;
  }
  bool Contains(const T& value) const {
    // Only the first `count` array places are live; those beyond may hold values from before a
    // Clear().
    const std::size_t inlineCount = std::min(count, kInline);
    for (std::size_t i = 0; i < inlineCount; ++i) {
      if (inlineValues[i] == value) return true;
    }
    return std::find(overflow.begin(), overflow.end(), value) != overflow.end();
  }
  void Clear() {
    count = 0;
    overflow.clear();
  }
  std::size_t Size() const { return count; }

 private:
  static constexpr std::size_t kInline = 24;
  T inlineValues[kInline] = {};
  std::size_t count = 0;
  std::vector<T> overflow;
};

}  // namespace

// Takes the numbering and kinds from `data` and keeps a pointer to its code index. Returns false
// when the approach list or the site list is absent, though the members have been set by then.
bool RuleEvaluator::Prepare(const ReferenceData& data) {
  itemSlots = data.ruleItemSlots();
  // Fixed names come first, then the rows' items, in the same layout as the scratch's bySlot. Both
  // must change together.
  slotKinds.assign(kFixedSlots + itemSlots, FieldKind::Unknown);
  for (int32_t slot = 0; slot < kFixedSlots; ++slot) {
    slotKinds[static_cast<std::size_t>(slot)] =
        FieldCatalogue::KindOf(FixedName(slot));
  }
  for (std::size_t slot = 0; slot < itemSlots; ++slot) {
    slotKinds[kFixedSlots + slot] =
        FieldCatalogue::KindOf(data.ruleItemNames()[slot]);
  }
  listSlots = data.listSlots().size();
  // Each code with all its memberships, so that rows test a code with one
  // look-up per record instead of one per row.
  codeIndex = &data.codeIndex();
  return data.lists().count(kApproachList) != 0 &&
         data.lists().count(kSiteList) != 0;
}

// Never returns null: an unknown code, or a look-up without an index, gets the shared empty
// memberships, so callers can use the result unchecked.
const CodeMemberships* RuleEvaluator::MembershipsOf(
    const std::string& code) const {
  const CodeMemberships* memberships =
      codeIndex == nullptr ? nullptr : codeIndex->Find(code);
  return memberships == nullptr ? &kInNoList : memberships;
}

// Returns the code's number in `list`, or null when the code is not in it. The caller gives the
// number its meaning: a weight in the sum rows, a level in the nested rows, and mere presence
// elsewhere.
const int32_t* RuleEvaluator::NumberIn(
    const NamedList* list, const CodeMemberships* memberships) const {
  // A row without a list behaves as one with an empty list.
  if (list == nullptr) return nullptr;
  for (const CodeMemberships::Entry& entry : memberships->lists()) {
    // Lists are matched by address, so a copy of a list with equal contents would not match.
    if (entry.list == list) return &entry.number;
  }
  return nullptr;
}

// An empty code counts as approach or site, so a blank value does not break a nested chain or end
// a scan after the trigger.
bool RuleEvaluator::IsApproachOrSite(const std::string& code,
                                     const CodeMemberships* memberships) const {
  return code.empty() || memberships->approachOrSite;
}

bool RuleEvaluator::IsApproachOrSite(const std::string& code) const {
  if (code.empty()) return true;
  const CodeMemberships* memberships =
      codeIndex == nullptr ? nullptr : codeIndex->Find(code);
  return memberships != nullptr && memberships->approachOrSite;
}

RuleEvaluator::Item& RuleEvaluator::FindItem(EvaluationScratch& scratch,
                                             const std::string& name,
                                             int32_t itemSlot) const {
  // A number outside the prepared range falls through to the search by name, which keeps it from
  // indexing past slotKinds and bySlot.
  if (itemSlot >= 0 && static_cast<std::size_t>(itemSlot) < itemSlots) {
    return Find(scratch, name, kFixedSlots + itemSlot);
  }
  // A row that the evaluator's data did not number is found by its name:
  // slower, never wrong. The names the evaluator reads itself keep one item
  // each, whoever asks.
  for (int32_t slot = 0; slot < kFixedSlots; ++slot) {
    if (name == FixedName(slot)) return FindFixed(scratch, slot);
  }
  return FindByName(scratch, name);
}

RuleEvaluator::Item& RuleEvaluator::FindFixed(EvaluationScratch& scratch,
                                              int32_t slot) const {
  return Find(scratch, FixedName(slot), slot);
}

RuleEvaluator::Item& RuleEvaluator::FindRowItem(
    EvaluationScratch& scratch, const RuleDefinition& row) const {
  return FindItem(scratch, row.dataItem, row.itemSlot);
}

// No size is passed for `bits`, so it must already have a bit for each of the listSlots lists, as
// CodesOf arranges.
void RuleEvaluator::MarkLists(const CodeMemberships& memberships,
                              std::pmr::vector<uint64_t>& bits) const {
  memberships.MarkListSlots(bits.data(), listSlots);
}

RuleEvaluator::Item& RuleEvaluator::Find(EvaluationScratch& scratch,
                                         const std::string& name,
                                         int32_t slot) const {
  if (slot < 0) return FindByName(scratch, name);
  // Sized on the first numbered look-up. The pointers stored here, and the Item references callers
  // hold across further look-ups, require that scratch.items does not move its elements when it
  // grows.
  if (scratch.bySlot.empty())
    scratch.bySlot.assign(kFixedSlots + itemSlots, nullptr);
  Item*& cached = scratch.bySlot[static_cast<std::size_t>(slot)];
  // A numbered name has one item of its own; an unnumbered look-up of the
  // same name may make another, which sees the same values.
  if (cached == nullptr) cached = &NewItem(scratch, name, slot);
  return *cached;
}

RuleEvaluator::Item& RuleEvaluator::FindByName(EvaluationScratch& scratch,
                                               const std::string& name) const {
  // The search covers numbered items too, so an unnumbered look-up reuses one that already exists
  // under the same name.
  for (Item& item : scratch.items) {
    // Most names differ in length or first letter; only equal ones reach
    // the full comparison.
    if (item.name.size() == name.size() &&
        (name.empty() || item.name[0] == name[0]) && item.name == name) {
      return item;
    }
  }
  return NewItem(scratch, name, -1);
}

// Points the item at the values in `looked` and drops what was derived from the earlier ones. The
// item holds pointers into the record rather than copies, so it must be refreshed when those
// values are replaced.
void EvaluationScratch::Item::Refresh(const GroupingRecord& looked) {
  single = kind == FieldKind::Multi ? nullptr : looked.items.FindSingle(name);
  // Looked up whatever the kind, because the sum and nested list rows read the multi-valued item
  // without asking the catalogue.
  multi = looked.items.FindMulti(name);
  multiCodes.clear();
  listBits.clear();
  singleCodes = nullptr;
  // Clearing these flags makes CodesOf and SingleCodesOf resolve again; left set, they would hand
  // out the emptied results as final.
  multiResolved = false;
  singleResolved = false;
}

RuleEvaluator::Item& RuleEvaluator::NewItem(EvaluationScratch& scratch,
                                            const std::string& name,
                                            int32_t slot) const {
  Item& item =
      scratch.items.emplace_back(scratch.items.get_allocator().resource());
  // Item names are the rows' data item names, which outlive the scratch.
  item.name = name;
  // A numbered item has its kind from Prepare; slot -1 costs a catalogue look-up by name.
  item.kind = slot >= 0 && static_cast<std::size_t>(slot) < slotKinds.size()
                  ? slotKinds[static_cast<std::size_t>(slot)]
                  : FieldCatalogue::KindOf(name);
  // A multi-valued field's single value is never read.
  item.Refresh(scratch.record);
  return item;
}

// Resolves the item's values on first use. The result runs parallel to *item.multi, codes[k]
// belonging to value k, and is empty when the item is absent. The same pass fills listBits with
// the union of the lists the codes are in.
const std::pmr::vector<const CodeMemberships*>& RuleEvaluator::CodesOf(
    Item& item) const {
  if (!item.multiResolved) {
    item.multiResolved = true;
    if (item.multi != nullptr) {
      item.multiCodes.reserve(item.multi->size());
      // One bit per list, rounded up to whole 64-bit words: 130 lists take (130 + 63) / 64 = 3
      // words.
      if (listSlots > 0) item.listBits.assign((listSlots + 63) / 64, 0);
      for (const std::string& code : *item.multi) {
        const CodeMemberships* memberships = MembershipsOf(code);
        item.multiCodes.push_back(memberships);
        MarkLists(*memberships, item.listBits);
      }
    }
  }
  return item.multiCodes;
}

// Null exactly when the item has no single value. NumberIn reads through the pointer, so callers
// test item.single first.
const CodeMemberships* RuleEvaluator::SingleCodesOf(Item& item) const {
  if (!item.singleResolved) {
    item.singleResolved = true;
    if (item.single != nullptr) item.singleCodes = MembershipsOf(*item.single);
  }
  return item.singleCodes;
}

// What a row of each type implies when it holds, and what it reports, is
// stated beside these in rule_conditions.cc: a new type needs both.
inline bool RuleEvaluator::EvaluateRow(GroupingRecord& record,
                                       const RuleDefinition& row,
                                       EvaluationScratch& scratch,
                                       RowOutcome* detail) const {
  // There is no default case, so compilers that check enum switches can warn about a type not
  // handled here. A value outside the cases falls to the final return and the row fails.
  switch (row.type) {
    case RuleType::DataItemInList:
      return DataItemInList(record, row, scratch, detail);
    case RuleType::NestedDataItemInList:
      return NestedDataItemInList(row, scratch, detail);
    case RuleType::DGVPInList:
      return DgvpInList(record, row, scratch, detail);
    case RuleType::NestedDGVPInList:
      return NestedDgvpInList(record, row, scratch, detail);
    case RuleType::True:
      return true;
    case RuleType::SumListValues:
      return SumListValues(row, false, scratch, detail);
    case RuleType::SumDistinctValues:
      return SumListValues(row, true, scratch, detail);
    case RuleType::RelDataItemInList:
      return RelDataItemInList(row, scratch, detail);
    case RuleType::AllDataItemInList:
      return AllDataItemInList(record, row, scratch, detail);
    case RuleType::NextDataItemInList:
      return NextDataItemInList(row, scratch, detail);
  }
  return false;
}

// Stops at the first row that fails, so later rows add no message errors: the order of rows
// affects what is reported as well as the cost. A rule without rows holds.
bool RuleEvaluator::EvaluateRows(GroupingRecord& record,
                                 const RuleDefinition* rows, std::size_t count,
                                 EvaluationScratch& scratch) const {
  for (const RuleDefinition *row = rows, *end = rows + count; row != end;
       ++row) {
    if (!EvaluateRow(record, *row, scratch, nullptr)) return false;
  }
  return true;
}

bool RuleEvaluator::Evaluate(GroupingRecord& record, const Rule* rule,
                             EvaluationScratch& scratch,
                             GroupingObserver* observer) const {
  if (rule == nullptr) return false;
  // Both paths must stop at the same row and give the same result; the observed one differs only
  // in passing a RowOutcome and making the callbacks. A null rule has already returned, without a
  // callback.
  if (observer == nullptr) {
    return EvaluateRows(record, rule->data(), rule->size(), scratch);
  }
  observer->RuleStarted(*rule);
  bool holds = true;
  for (std::size_t i = 0; i < rule->size() && holds; ++i) {
    RowOutcome outcome;
    holds = EvaluateRow(record, (*rule)[i], scratch, &outcome);
    outcome.holds = holds;
    observer->RowEvaluated(*rule, i, outcome);
  }
  observer->RuleFinished(*rule, holds);
  return holds;
}

namespace {

// Keeps the pointer, not a copy, so `note` must be a string literal or live as long as one.
void Note(RowOutcome* detail, const char* note) {
  if (detail != nullptr) detail->note = note;
}

// Stores the address of the code, which lies in the record's values; an observer that keeps it
// beyond their lifetime has to copy the string. Some rows call this before testing the list, so a
// failed row may carry a code too.
void Decided(RowOutcome* detail, const std::string& code, int64_t position) {
  if (detail != nullptr) {
    detail->code = &code;
    detail->position = position;
  }
}

}  // namespace

// A false result is certain; true only means the values must be scanned. The bits cover the whole
// item, not the row's positions: with only value 5 listed and a row reading 1 to 3, this returns
// true and the scan then fails.
bool RuleEvaluator::MayBeListed(const Item& item,
                                const RuleDefinition& row) const {
  if (row.listSlot < 0 || item.listBits.empty()) return true;
  const auto bit = static_cast<std::size_t>(row.listSlot);
  if (bit >= listSlots) return true;
  // List number 70 is bit 6 of word 1.
  return (item.listBits[bit / 64] >> (bit % 64)) & 1u;
}

// Requires item.multi to be non-null; both callers check it.
bool RuleEvaluator::RangeHolds(Item& item, const RuleDefinition& row,
                               RowOutcome* detail) const {
  // Must come before MayBeListed, since resolving the codes is what fills listBits.
  const auto& codes = CodesOf(item);
  // Most gates test items none of whose codes is in their list at all.
  if (!MayBeListed(item, row)) return false;
  return RangeMembership(*item.multi, codes, row, detail);
}

namespace {

// The values a row reads, numbered from 1: firstPosition..lastPosition of
// `count`, as the 0-based indexes [begin, end).
struct Positions {
  std::size_t begin;
  std::size_t end;
};
Positions PositionsOf(const RuleDefinition& row, std::size_t count) {
  // With positions 2 to 10 and 4 values this gives [1, 4), the second to the fourth value. A first
  // position of 0 or less counts as 1.
  const int64_t first = std::max<int64_t>(row.firstPosition, 1);
  const int64_t last =
      std::min<int64_t>(row.lastPosition, static_cast<int64_t>(count));
  // Covers an item without values and a last position below 1, and keeps the casts below from
  // seeing a negative number.
  if (first > last) return {0, 0};
  return {static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last)};
}

}  // namespace

// Whether a value numbered firstPosition..lastPosition (from 1) is listed.
bool RuleEvaluator::RangeMembership(
    const std::vector<std::string>& values,
    const std::pmr::vector<const CodeMemberships*>& codes,
    const RuleDefinition& row, RowOutcome* detail) const {
  // `values` and `codes` must have the same length and order, as only the length of `values` is
  // checked.
  const Positions range = PositionsOf(row, values.size());
  for (std::size_t k = range.begin; k < range.end; ++k) {
    if (NumberIn(row.list, codes[k]) != nullptr) {
      Decided(detail, values[k], static_cast<int64_t>(k) + 1);
      return true;
    }
  }
  return false;
}

bool RuleEvaluator::DataItemInList(GroupingRecord& record,
                                   const RuleDefinition& row,
                                   EvaluationScratch& scratch,
                                   RowOutcome* detail) const {
  Item& item = FindRowItem(scratch, row);
  switch (item.kind) {
    case FieldKind::Single:
      // An absent single-valued item is a message error, while an absent multi-valued one below
      // just fails the row.
      if (item.single == nullptr) {
        Note(detail, "item absent");
        AddMessage(record, row.dataItem, kMissingField);
        return false;
      }
      // Recorded before the list test, so the observer sees the code even when it is not listed.
      // The row's positions play no part for a single value.
      Decided(detail, *item.single, 1);
      return NumberIn(row.list, SingleCodesOf(item)) != nullptr;
    case FieldKind::Multi:
      if (item.multi == nullptr) {
        Note(detail, "item absent");
        return false;
      }
      return RangeHolds(item, row, detail);
    case FieldKind::Unknown:
      Note(detail, "field unknown to the catalogue");
      break;
  }
  return false;
}

bool RuleEvaluator::AllDataItemInList(GroupingRecord& record,
                                      const RuleDefinition& row,
                                      EvaluationScratch& scratch,
                                      RowOutcome* detail) const {
  Item& item = FindRowItem(scratch, row);
  if (item.kind != FieldKind::Multi) {
    return DataItemInList(record, row, scratch, detail);
  }
  // The current values are tried first; the earlier coding is read only when they are absent or
  // none in range is listed.
  if (item.multi != nullptr && RangeHolds(item, row, detail)) return true;
  // The earlier coding of the same item, which arrives with the request.
  const auto* oldValues =
      scratch.record.items.FindMulti(EarlierCodingOf(row.dataItem));
  if (oldValues == nullptr) return false;
  std::pmr::vector<const CodeMemberships*> oldCodes;
  oldCodes.reserve(oldValues->size());
  for (const std::string& code : *oldValues) {
    oldCodes.push_back(MembershipsOf(code));
  }
  // Goes past RangeHolds on purpose: listBits describes the item's current values and could
  // wrongly rule out a list that only the earlier codes are in.
  const bool holds = RangeMembership(*oldValues, oldCodes, row, detail);
  if (holds) Note(detail, "found in the earlier coding");
  return holds;
}

bool RuleEvaluator::DgvpInList(GroupingRecord& record,
                               const RuleDefinition& row,
                               EvaluationScratch& scratch,
                               RowOutcome* detail) const {
  // The value tested is the record's "DGVP" whatever item the row names; row.dataItem only goes
  // into the error.
  Item& dgvp = FindFixed(scratch, kDgvpSlot);
  if (dgvp.single == nullptr) {
    Note(detail, "DGVP absent");
    AddMessage(record, row.dataItem, kMissingDgvp);
    return false;
  }
  Decided(detail, *dgvp.single, 1);
  return NumberIn(row.list, SingleCodesOf(dgvp)) != nullptr;
}

// For rows that read the multi-valued item regardless of its kind. Null when it is absent, which
// fails the row without a message error.
RuleEvaluator::Item* RuleEvaluator::MultiItem(EvaluationScratch& scratch,
                                              const RuleDefinition& row,
                                              RowOutcome* detail) const {
  Item& item = FindRowItem(scratch, row);
  if (item.multi != nullptr) return &item;
  Note(detail, "item absent");
  return nullptr;
}

bool RuleEvaluator::SumListValues(const RuleDefinition& row, bool distinct,
                                  EvaluationScratch& scratch,
                                  RowOutcome* detail) const {
  Item* item = MultiItem(scratch, row, detail);
  if (item == nullptr) return false;
  const auto& values = *item->multi;
  const auto& codes = CodesOf(*item);
  // 64 bits: a sum of many large weights must not wrap.
  int64_t sum = 0;
  SmallSet<std::string_view> seen;
  const Positions range = PositionsOf(row, values.size());
  for (std::size_t k = range.begin; k < range.end; ++k) {
    // Repeats are told by the code's text, not its weight. A code of weight 3 occurring twice,
    // with threshold 5, sums to 6 and holds; counted distinctly it sums to 3 and fails.
    if (distinct && !seen.Insert(values[k])) continue;
    if (const int32_t* weight = NumberIn(row.list, codes[k])) sum += *weight;
  }
  if (detail != nullptr) detail->sum = sum;
  // Compared only after the whole range, as a later negative weight could still lower the sum. A
  // threshold of 0 holds when no value is listed, but not when the item is absent.
  return sum >= row.threshold;
}

bool RuleEvaluator::NestedDataItemInList(const RuleDefinition& row,
                                         EvaluationScratch& scratch,
                                         RowOutcome* detail) const {
  Item* item = MultiItem(scratch, row, detail);
  if (item == nullptr) return false;
  const auto& values = *item->multi;
  const auto& codes = CodesOf(*item);
  // A negative threshold is never met; 0 is met at the first value in range.
  const uint64_t needed =
      static_cast<uint64_t>(static_cast<int64_t>(row.threshold));
  // The levels of the open chain. A code of level 1 opens it, and approach or site codes then add
  // levels in whatever order they come: with threshold 3, levels 1, 3, 2 reach three distinct
  // levels at the third value and the row holds.
  SmallSet<int32_t> levels;
  // 1 while no chain is open, above 1 once a code of level 1 has opened one.
  int32_t depth = 1;
  const Positions range = PositionsOf(row, values.size());
  for (std::size_t k = range.begin; k < range.end; ++k) {
    const std::string& value = values[k];
    const int32_t* level = NumberIn(row.list, codes[k]);
    bool startChain = true;
    if (depth > 1) {
      startChain = false;
      // A code that is neither approach nor site breaks the chain, but may open a new one itself
      // below. An approach or site code that is unlisted, or whose level is above the threshold,
      // leaves the chain as it is.
      if (!IsApproachOrSite(value, codes[k])) {
        startChain = true;
      } else if (level != nullptr && *level <= row.threshold) {
        // A repeated level breaks the chain as well: after 1, 2, 2 the set is empty, and since the
        // last code is not of level 1 no new chain opens.
        if (levels.Contains(*level)) {
          startChain = true;
        } else {
          levels.Insert(*level);
          if (detail != nullptr) detail->levels.push_back(*level);
          ++depth;
        }
      }
      if (startChain) {
        levels.Clear();
        if (detail != nullptr) detail->levels.clear();
        depth = 1;
      }
    }
    if (startChain && level != nullptr && *level == 1) {
      levels.Insert(1);
      if (detail != nullptr) detail->levels.assign(1, 1);
      depth = 2;
    }
    if (static_cast<uint64_t>(levels.Size()) >= needed) {
      Decided(detail, value, static_cast<int64_t>(k) + 1);
      return true;
    }
  }
  return false;
}

bool RuleEvaluator::NestedDgvpInList(GroupingRecord& record,
                                     const RuleDefinition& row,
                                     EvaluationScratch& scratch,
                                     RowOutcome* detail) const {
  Item& dgvpItem = FindFixed(scratch, kDgvpSlot);
  Item& procedureItem = FindFixed(scratch, kProcedureSlot);
  if (dgvpItem.single == nullptr || procedureItem.multi == nullptr) {
    Note(detail, "DGVP or Procedure absent");
    AddMessage(record, row.dataItem, kMissingDgvp);
    return false;
  }
  const std::string& dgvp = *dgvpItem.single;
  const auto& procedures = *procedureItem.multi;
  const auto& codes = CodesOf(procedureItem);
  // The level awaited next. The DGVP itself must be listed with 1, then approach or site codes
  // must bring 2, 3 and so on in order. With threshold 2, numbers 1, 2 raise it to 3 and the row
  // holds.
  int64_t level = 1;
  bool seen = false;
  bool holds = false;
  const Positions range = PositionsOf(row, procedures.size());
  for (std::size_t k = range.begin; k < range.end; ++k) {
    const std::string& procedure = procedures[k];
    const bool isDgvp = procedure == dgvp;
    if (isDgvp) {
      // A second occurrence of the primary procedure ends the scan.
      if (seen) {
        Note(detail, "DGVP occurs again");
        break;
      }
      seen = true;
    }
    bool fromStart = level < 2;
    if (!fromStart) {
      if (IsApproachOrSite(procedure, codes[k])) {
        const int32_t* n = NumberIn(row.list, codes[k]);
        // Other numbers are passed over without breaking the chain. With threshold 3, numbers 1,
        // 3, 2 end at level 3, which is not above the threshold, so the row fails, unlike in
        // NestedDataItemInList.
        if (n != nullptr && *n == level) ++level;
      } else {
        // A chain broken here cannot open again: only the DGVP opens one, and its second
        // occurrence ends the scan.
        level = 1;
        fromStart = true;
      }
    }
    if (fromStart && isDgvp) {
      const int32_t* n = NumberIn(row.list, codes[k]);
      if (n != nullptr && *n == 1) level = 2;
    }
    if (level > row.threshold) {
      Decided(detail, procedure, static_cast<int64_t>(k) + 1);
      holds = true;
      break;
    }
  }
  if (detail != nullptr) detail->level = level;
  return holds;
}

// Returns the row's item only when GateTriggerField names it and GateTriggerPos parses; `position`
// is set only then. The position is not checked against the number of values, so callers must cope
// with a negative one or one past the end.
RuleEvaluator::Item* RuleEvaluator::TriggeredItem(const RuleDefinition& row,
                                                  EvaluationScratch& scratch,
                                                  RowOutcome* detail,
                                                  int32_t& position) const {
  Item& item = FindRowItem(scratch, row);
  if (item.kind != FieldKind::Multi || item.multi == nullptr) {
    Note(detail, "no such multi-valued item");
    return nullptr;
  }
  const std::string* field = FindFixed(scratch, kTriggerFieldSlot).single;
  // An absent GateTriggerField matches only a row whose item name is empty.
  if (field == nullptr ? !row.dataItem.empty() : *field != row.dataItem) {
    Note(detail, "GateTriggerField names another item");
    return nullptr;
  }
  const std::optional<int32_t> pos =
      ParseTriggerPosition(FindFixed(scratch, kTriggerPosSlot).single);
  if (!pos) {
    Note(detail, "GateTriggerPos holds no position");
    return nullptr;
  }
  if (detail != nullptr) detail->triggerPosition = *pos;
  position = *pos;
  return &item;
}

bool RuleEvaluator::RelDataItemInList(const RuleDefinition& row,
                                      EvaluationScratch& scratch,
                                      RowOutcome* detail) const {
  int32_t pos = 0;
  Item* item = TriggeredItem(row, scratch, detail, pos);
  if (item == nullptr) return false;
  const auto& values = *item->multi;
  const auto& codes = CodesOf(*item);
  // Only the approach-or-site codes right after the trigger count.
  for (std::size_t k = 0; k < values.size(); ++k) {
    // A negative position skips nothing, so the scan then starts at the first value.
    if (static_cast<int64_t>(k) <= pos) continue;
    Decided(detail, values[k], static_cast<int64_t>(k));
    // Tested before the list, so a code that is neither approach nor site ends the scan even when
    // it is listed. With the trigger at 1, an unlisted approach code at 2 and a listed site code
    // at 3, the row holds at 3.
    if (!IsApproachOrSite(values[k], codes[k])) return false;
    if (NumberIn(row.list, codes[k]) != nullptr) return true;
  }
  return false;
}

bool RuleEvaluator::NextDataItemInList(const RuleDefinition& row,
                                       EvaluationScratch& scratch,
                                       RowOutcome* detail) const {
  int32_t pos = 0;
  Item* item = TriggeredItem(row, scratch, detail, pos);
  if (item == nullptr) return false;
  const auto& values = *item->multi;
  // Added in 64 bits, so a position of INT32_MAX does not overflow; a negative position such as -7
  // gives index 0.
  const int64_t next = std::max<int64_t>(int64_t{pos} + 1, 0);
  // With the trigger on the last value there is nothing to test, and the row fails without a code
  // in the outcome.
  if (next >= static_cast<int64_t>(values.size())) return false;
  const std::size_t k = static_cast<std::size_t>(next);
  Decided(detail, values[k], next);
  // Just this one value counts, and unlike in RelDataItemInList it need not be an approach or site
  // code.
  return NumberIn(row.list, CodesOf(*item)[k]) != nullptr;
}

}  // namespace orvane
