#ifndef ORVANE_RULES_RULE_CONDITIONS_H_
#define ORVANE_RULES_RULE_CONDITIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/field_catalogue.h"
#include "records/name_index.h"
#include "referencedata/reference_tables.h"

namespace orvane {

// What the row types of the RuleEvaluator (rule_evaluator.cc) imply of an
// episode for a rule to hold, and to report: a rule type is added there and
// here, beside each other.
//
// Each rule has a necessary condition: for every row whose type allows it,
// some code of the row's item is in the row's list (a list test). A rule
// whose condition fails does not hold. A rule leaves a trace, a message
// error, only when an item that one of its rows must find (a single-valued
// item, "DGVP", "Procedure" for the nested DGVP type: the rule's reporting
// items) is absent; rows up to the rule's first tested row are always
// reached, later ones only when that test passes. A rule all of whose rows
// are list tests covering all the item's values is decided by its tests.
// The service line walk's index (modes/entry_index.h) files entries by
// these conditions.
//
// Rules are added in the order they are numbered, once per preparation;
// read-only afterwards. Not copyable.
class RuleConditions {
 public:
  // An item whose codes' lists the tests read: all values of a
  // multi-valued item, or the one value of a single-valued item.
  struct Source {
    std::string name;
    bool single;
    // Its codes single out few entries: a multi-valued item or "DGVP".
    bool telling;
    // The multi-valued "ServiceLine", which the walk extends.
    bool serviceLine;
  };
  // Some code of source `source`, or of `alternative` when it is not -1,
  // is in list number `list`.
  struct Test {
    uint32_t source;
    int32_t alternative;
    uint32_t list;
    // The list's size, to file an entry under its most telling test.
    std::size_t listSize;
    // The test decides the row when the sources have at most this many
    // values; 0 when it never does.
    uint16_t cover;
  };
  // The condition of one rule.
  struct Facts {
    uint32_t firstTest = 0;
    uint32_t testCount = 0;
    // A row that can never hold.
    bool never = false;
    // Every row is decided by its test (given the values it covers).
    bool exact = true;
    // A bit per reporting item that one of the rule's rows must find: rows
    // up to the first with a test, which are always reached, and rows after
    // it, which are reached only when that test (`guard`, into tests())
    // passes.
    uint64_t reporting = 0;
    uint64_t guardedReporting = 0;
    int32_t guard = -1;
    // Where the guarded reporting items are read: reportPoints()[firstPoint
    // ..], in row order.
    uint32_t firstPoint = 0;
    uint32_t pointCount = 0;
  };
  // A row that reports `bits` when its item is lacking, reached only when
  // the rule's first `testsBefore` tests pass (those of the rows before
  // it).
  struct ReportPoint {
    uint32_t testsBefore;
    uint64_t bits;
  };
  // What a name the conditions read stands for.
  struct Named {
    int32_t singleSource = -1;
    int32_t multiSource = -1;
    // The reporting bits its single or multi-valued item stands for.
    uint64_t singleReporting = 0;
    uint64_t multiReporting = 0;
    // The reporting bit of its single or multi-valued item, 0 when it has
    // none (it may be the overflow bit, which singleReporting leaves out).
    uint64_t singleMask = 0;
    uint64_t multiMask = 0;
  };

  // Reporting items past the 63rd share the last bit, which counts as
  // always lacking: that only makes more entries candidates.
  static constexpr std::size_t kReportingBits = 64;
  static constexpr uint64_t kOverflowBit = uint64_t{1} << 63;
  // Sources times lists, at most: past it, further items test nothing.
  static constexpr std::size_t kMaxFilingPlaces = std::size_t{1} << 22;

  RuleConditions() = default;
  RuleConditions(const RuleConditions&) = delete;
  RuleConditions& operator=(const RuleConditions&) = delete;

  void Clear();
  // Starts again for rules whose rows' list numbers (RuleDefinition::
  // listSlot) are below `listSlots`; a row with another list tests nothing.
  void Start(std::size_t listSlots);
  // The condition of the next rule number; a null rule never holds.
  void Add(const Rule* rule);

  const Facts& FactsOf(uint32_t rule) const { return facts[rule]; }
  const std::vector<Test>& tests() const { return allTests; }
  const std::vector<Source>& sources() const { return allSources; }
  const std::vector<ReportPoint>& reportPoints() const { return points; }
  // The sources of the multi-valued "ServiceLine".
  const std::vector<uint32_t>& serviceLineSources() const {
    return serviceLineItems;
  }
  // Every reporting bit some rule has.
  uint64_t allReporting() const { return reportingBits; }
  // Whether some rule reads "ServiceLine", which the walk appends to.
  bool readsServiceLine() const { return readsServiceLineItem; }
  // What `name` stands for; null when no rule reads it.
  const Named* Find(const std::string& name) const {
    const int32_t number = names.Find(name);
    return number == NameIndex::kAbsent
               ? nullptr
               : &named[static_cast<std::size_t>(number)];
  }

 private:
  // Of one row: whether its test, when it has one, decides it, and what it
  // reports when it finds its item absent.
  struct RowFacts {
    bool decided = false;
    uint64_t reporting = 0;
  };

  void AddFacts(const Rule& rule, Facts& of);
  // Adds the row's tests; sets of.never for a row that can never hold.
  RowFacts AddRowTests(const RuleDefinition& row, Facts& of);
  // False when the row's list or item cannot be tested.
  bool AddTest(const std::string& name, bool single, const RuleDefinition& row,
               uint16_t cover);
  // Null when the name index is full. `slot` is the item number of a row
  // whose item `name` is, or -1.
  Named* NamedFor(const std::string& name, int32_t slot);
  // The source of the item, or -1 when its name cannot be numbered.
  int32_t SourceOf(const std::string& name, bool single, int32_t slot);
  // The reporting bit of the item.
  uint64_t Report(const std::string& name, bool single, int32_t slot);
  FieldKind KindOf(const RuleDefinition& row);

  std::size_t listSlots = 0;
  std::vector<Facts> facts;
  std::vector<Test> allTests;
  std::vector<Source> allSources;
  std::vector<ReportPoint> points;
  std::vector<uint32_t> serviceLineItems;
  // The names of every source and reporting item, numbering `named`.
  NameIndex names;
  std::vector<Named> named;
  uint64_t reportingBits = 0;
  // How many reporting items the rules have.
  std::size_t reportingCount = 0;
  bool readsServiceLineItem = false;
  // FieldCatalogue::KindOf() of the rows' items by item number, -1 where
  // not looked up yet.
  std::vector<int8_t> slotKinds;
  // The name index's number of the rows' items by item number.
  static constexpr int32_t kUnnumbered = -2;
  std::vector<int32_t> slotNames;
};

}  // namespace orvane

#endif  // ORVANE_RULES_RULE_CONDITIONS_H_
