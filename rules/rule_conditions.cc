#include "rules/rule_conditions.h"

#include <algorithm>

namespace orvane {

void RuleConditions::Clear() {
  listSlots = 0;
  facts.clear();
  allTests.clear();
  allSources.clear();
  points.clear();
  serviceLineItems.clear();
  names.Clear();
  named.clear();
  reportingBits = 0;
  reportingCount = 0;
  readsServiceLineItem = false;
  slotKinds.clear();
  slotNames.clear();
}

void RuleConditions::Start(std::size_t lists) {
  Clear();
  listSlots = lists;
}

void RuleConditions::Add(const Rule* rule) {
  Facts& of = facts.emplace_back();
  // A null rule never holds and reads nothing.
  if (rule == nullptr) {
    of.never = true;
    return;
  }
  AddFacts(*rule, of);
}

RuleConditions::Named* RuleConditions::NamedFor(const std::string& name,
                                                int32_t slot) {
  // Rows share a few names: a row's item number finds its name's number
  // without hashing the name again.
  int32_t number = NameIndex::kAbsent;
  if (slot >= 0) {
    const auto at = static_cast<std::size_t>(slot);
    if (at >= slotNames.size()) slotNames.resize(at + 1, kUnnumbered);
    if (slotNames[at] == kUnnumbered) slotNames[at] = names.Add(name);
    number = slotNames[at];
  } else {
    number = names.Add(name);
  }
  if (number == NameIndex::kAbsent) return nullptr;
  if (static_cast<std::size_t>(number) >= named.size()) {
    named.resize(static_cast<std::size_t>(number) + 1);
  }
  return &named[static_cast<std::size_t>(number)];
}

int32_t RuleConditions::SourceOf(const std::string& name, bool single,
                                 int32_t slot) {
  // A name past the name index's capacity cannot be looked up in an
  // episode, so nothing is told by its codes.
  Named* of = NamedFor(name, slot);
  if (of == nullptr) return -1;
  int32_t& source = single ? of->singleSource : of->multiSource;
  // The filing table has a place per source and list: past this size, an
  // odd file's many item names test nothing rather than take the memory.
  if (source < 0 && (allSources.size() + 1) * listSlots > kMaxFilingPlaces) {
    return -1;
  }
  if (source < 0) {
    source = static_cast<int32_t>(allSources.size());
    const bool serviceLine = !single && name == "ServiceLine";
    allSources.push_back(
        Source{name, single, !single || name == "DGVP", serviceLine});
    if (serviceLine) {
      serviceLineItems.push_back(static_cast<uint32_t>(source));
    }
  }
  return source;
}

uint64_t RuleConditions::Report(const std::string& name, bool single,
                                int32_t slot) {
  Named* of = NamedFor(name, slot);
  // An item that cannot be looked up counts as lacking whatever the
  // episode has, as the overflow bit does.
  if (of == nullptr) {
    reportingBits |= kOverflowBit;
    return kOverflowBit;
  }
  uint64_t& mask = single ? of->singleMask : of->multiMask;
  if (mask == 0) {
    mask = uint64_t{1} << std::min(reportingCount, kReportingBits - 1);
    ++reportingCount;
    reportingBits |= mask;
    // The overflow bit stays lacking whatever the episode has.
    if (mask != kOverflowBit) {
      (single ? of->singleReporting : of->multiReporting) |= mask;
    }
  }
  return mask;
}

bool RuleConditions::AddTest(const std::string& name, bool single,
                             const RuleDefinition& row, uint16_t cover) {
  // A row without a usable list number tells nothing.
  if (row.list == nullptr || row.listSlot < 0 ||
      static_cast<std::size_t>(row.listSlot) >= listSlots) {
    return false;
  }
  const int32_t source =
      SourceOf(name, single, &name == &row.dataItem ? row.itemSlot : -1);
  if (source < 0) return false;
  Test test{static_cast<uint32_t>(source), -1,
            static_cast<uint32_t>(row.listSlot), row.list->size(), cover};
  // The all-of row holds on the item or on its earlier coding.
  if (row.type == RuleType::AllDataItemInList && !single) {
    test.alternative = SourceOf(EarlierCodingOf(row.dataItem), false, -1);
    if (test.alternative < 0) return false;
  }
  allTests.push_back(test);
  return true;
}

namespace {

// A membership row over positions from the first to `last` decides by its
// list test alone for items of at most that many values.
uint16_t RangeCover(const RuleDefinition& row) {
  if (row.firstPosition > 1 || row.lastPosition < 1) return 0;
  return static_cast<uint16_t>(std::min<int32_t>(row.lastPosition, UINT16_MAX));
}

}  // namespace

FieldKind RuleConditions::KindOf(const RuleDefinition& row) {
  // Rows share a few names; their kinds are looked up once per name.
  if (row.itemSlot < 0) return FieldCatalogue::KindOf(row.dataItem);
  const auto slot = static_cast<std::size_t>(row.itemSlot);
  if (slot >= slotKinds.size()) slotKinds.resize(slot + 1, -1);
  if (slotKinds[slot] < 0) {
    slotKinds[slot] = static_cast<int8_t>(FieldCatalogue::KindOf(row.dataItem));
  }
  return static_cast<FieldKind>(slotKinds[slot]);
}

// The conditions below follow the row types' definitions in the evaluator:
// each is implied by the row holding, never more.
void RuleConditions::AddFacts(const Rule& rule, Facts& of) {
  of.firstTest = static_cast<uint32_t>(allTests.size());
  of.firstPoint = static_cast<uint32_t>(points.size());
  for (const RuleDefinition& row : rule) {
    const std::size_t testsBefore = allTests.size();
    const RowFacts found = AddRowTests(row, of);
    if (!found.decided) of.exact = false;
    // A row after one whose test fails is never reached, so it reports
    // only when that test passes.
    if (of.guard < 0) {
      of.reporting |= found.reporting;
    } else if (found.reporting != 0) {
      of.guardedReporting |= found.reporting;
      points.push_back(ReportPoint{
          static_cast<uint32_t>(testsBefore) - of.firstTest, found.reporting});
    }
    if (of.guard < 0 && allTests.size() > testsBefore) {
      of.guard = static_cast<int32_t>(testsBefore);
    }
  }
  of.testCount = static_cast<uint32_t>(allTests.size()) - of.firstTest;
  of.pointCount = static_cast<uint32_t>(points.size()) - of.firstPoint;
}

RuleConditions::RowFacts RuleConditions::AddRowTests(const RuleDefinition& row,
                                                     Facts& of) {
  const FieldKind kind = KindOf(row);
  const bool readsItsItem = row.type != RuleType::DGVPInList &&
                            row.type != RuleType::NestedDGVPInList &&
                            row.type != RuleType::True;
  if (readsItsItem && row.dataItem == "ServiceLine")
    readsServiceLineItem = true;
  RowFacts found;
  switch (row.type) {
    case RuleType::DataItemInList:
    case RuleType::AllDataItemInList:
      if (kind == FieldKind::Single) {
        // Reported when absent; listed when it holds.
        found.reporting |= Report(row.dataItem, true, row.itemSlot);
        found.decided = AddTest(row.dataItem, true, row, UINT16_MAX);
      } else if (kind == FieldKind::Multi) {
        const uint16_t cover = RangeCover(row);
        found.decided = AddTest(row.dataItem, false, row, cover) && cover > 0;
      } else {
        of.never = true;
      }
      break;
    case RuleType::DGVPInList:
      found.reporting |= Report("DGVP", true, -1);
      found.decided = AddTest("DGVP", true, row, UINT16_MAX);
      break;
    case RuleType::NestedDGVPInList:
      found.reporting |=
          Report("DGVP", true, -1) | Report("Procedure", false, -1);
      // Beyond level 1 only from a listed "DGVP" of level 1.
      if (row.threshold > 0) AddTest("DGVP", true, row, 0);
      break;
    case RuleType::NestedDataItemInList:
    case RuleType::SumListValues:
    case RuleType::SumDistinctValues:
      // No listed value reaches no level and sums to 0, short of any
      // positive threshold. These read the multi-valued item whatever the
      // catalogue says.
      if (row.threshold > 0) AddTest(row.dataItem, false, row, 0);
      break;
    case RuleType::RelDataItemInList:
    case RuleType::NextDataItemInList:
      if (kind != FieldKind::Multi) {
        of.never = true;
      } else {
        AddTest(row.dataItem, false, row, 0);
      }
      break;
    case RuleType::True:
      found.decided = true;
      break;
  }
  return found;
}

}  // namespace orvane
