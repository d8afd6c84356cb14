#ifndef ORVANE_REFERENCEDATA_REFERENCE_DATA_H_
#define ORVANE_REFERENCEDATA_REFERENCE_DATA_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "referencedata/code_index.h"
#include "referencedata/reference_tables.h"

namespace orvane {

class LoadReporter;

// Raised by Load() when a rule definition names a list that `lists` lacks.
class RuleMissingFromListTable : public std::runtime_error {
 public:
  RuleMissingFromListTable()
      : std::runtime_error("Rule missing from list table") {}
};

// The key the reference files are enciphered with (the build setting).
std::string_view ReferenceDataKey();

// Every reference table. Other tables and the grouping modes hold pointers to
// mapped values, which keep their addresses while a table grows; hence node
// based maps, and the store is neither copyable nor movable.
class ReferenceData {
 public:
  ReferenceData() = default;
  ReferenceData(const ReferenceData&) = delete;
  ReferenceData& operator=(const ReferenceData&) = delete;

  // Loads the six files from `folder`, whose text is put directly in front of
  // each file name (so it ends with a path separator). Each table is cleared
  // just before its file is opened. True when all six files could be opened
  // and every rule id the service line rules name was found in `rules`.
  // Throws RuleMissingFromListTable, leaving the tables after `rules` as they
  // were and no numbers or code index (below) at all; pointers held into the
  // tables are invalid afterwards either way. `reporter`, when given, hears
  // from every loader what it read, stored and skipped, one file after
  // another in this order (load_reporter.h); the tables are the same with it
  // and without.
  bool Load(const std::string& folder);
  bool Load(const std::string& folder, std::string_view key,
            LoadReporter* reporter = nullptr);

  // The tables of the last Load(), read only. Pointers and references into
  // them stay valid until the next Load().
  const ValidationLists& validationLists() const {
    return tables.validationLists;
  }
  const NamedLists& lists() const { return tables.lists; }
  const Rules& rules() const { return tables.rules; }
  const ServiceLineRules& serviceLineRules() const {
    return tables.serviceLineRules;
  }
  const ServiceLineMap& serviceLineToNpoc() const {
    return tables.serviceLineToNpoc;
  }
  const ServiceLineMap& serviceLineToOutputCode() const {
    return tables.serviceLineToOutputCode;
  }

  // How many distinct item names the rows of rules() read (their itemSlot
  // numbers run from 0 to this count).
  std::size_t ruleItemSlots() const { return numbering.itemNames.size(); }
  // Those names by itemSlot, and whether an all-of row reads the name, and
  // so its earlier coding (the name with "Old" after it) too: what the
  // request reader keeps and the evaluators look up, without walking every
  // row again.
  const std::vector<std::string>& ruleItemNames() const {
    return numbering.itemNames;
  }
  const std::vector<bool>& ruleItemReadsOld() const {
    return numbering.itemReadsOld;
  }
  // A dense number for every list of lists(), which rows carry as listSlot.
  const boost::unordered_map<const NamedList*, int32_t>& listSlots() const {
    return numbering.listSlots;
  }
  // The codes of lists() and validationLists() with their memberships, for
  // the validators and rule evaluators of both modes.
  const CodeIndex& codeIndex() const { return index; }

 private:
  struct Tables {
    ValidationLists validationLists;
    NamedLists lists;
    Rules rules;
    ServiceLineRules serviceLineRules;
    ServiceLineMap serviceLineToNpoc;
    ServiceLineMap serviceLineToOutputCode;
  };
  struct Numbering {
    std::vector<std::string> itemNames;
    std::vector<bool> itemReadsOld;
    boost::unordered_map<const NamedList*, int32_t> listSlots;
  };

  // Part of Load(), once the lists and rules are in: numbers the lists,
  // gives every row of the rules its itemSlot and listSlot, and indexes the
  // codes of the lists.
  void NumberRuleItems();

  Tables tables;
  Numbering numbering;
  CodeIndex index;
  // The ids of the rules, for the trigger loader; kept from load to load
  // for its room.
  RuleIds ruleIds;
};

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_REFERENCE_DATA_H_
