#ifndef ORVANE_REFERENCEDATA_REFERENCE_FILES_H_
#define ORVANE_REFERENCEDATA_REFERENCE_FILES_H_

#include <array>
#include <string_view>

namespace orvane {

// One of the six files of a reference folder and the shape of its records.
struct ReferenceFile {
  const char* name;
  // Field count a record needs; the trigger file takes this many or more.
  unsigned fields;
  bool atLeast;
  // Its first record is a header, never loaded.
  bool skipsHeader;
};

// The six, in the order ReferenceData::Load() reads them.
inline constexpr std::array<ReferenceFile, 6> kReferenceFiles = {{
    {"ValidationLists.csv.enc", 2, false, false},
    {"Lists.csv.enc", 3, false, false},
    {"RuleDefs.csv.enc", 7, false, false},
    {"TriggerAndRulesToHrg.csv.enc", 8, true, true},
    {"ServiceLineToNPoC.csv.enc", 2, false, false},
    {"ServiceLineToOutputCode.csv.enc", 2, false, false},
}};
// The enciphered files' names end with this; without it they name the
// plain tables they are made from.
inline constexpr std::string_view kEncipheredSuffix = ".enc";
inline std::string_view PlainFileName(const ReferenceFile& file) {
  const std::string_view name = file.name;
  return name.substr(0, name.size() - kEncipheredSuffix.size());
}

inline constexpr const ReferenceFile& kValidationListsFile = kReferenceFiles[0];
inline constexpr const ReferenceFile& kListsFile = kReferenceFiles[1];
inline constexpr const ReferenceFile& kRuleDefsFile = kReferenceFiles[2];
inline constexpr const ReferenceFile& kTriggerRulesFile = kReferenceFiles[3];
inline constexpr const ReferenceFile& kServiceLineToNpocFile =
    kReferenceFiles[4];
inline constexpr const ReferenceFile& kServiceLineToOutputCodeFile =
    kReferenceFiles[5];

// The named lists the grouping modes look up by name: approach and site
// codes, which follow a procedure; the procedure hierarchy, whose
// highest-ranked procedure of an episode is its "DGVP"; and the ranks of
// service lines for an episode's and (admitted care) a spell's dominant
// one. And the trigger type each mode walks.
inline constexpr const char* kApproachList = "Approach";
inline constexpr const char* kSiteList = "Site";
inline constexpr const char* kProcedureHierarchyList = "ProcHier";
inline constexpr const char* kEpisodeDominanceList = "PS_dom";
inline constexpr const char* kSpellDominanceList = "PS_dom_sp";
inline constexpr const char* kDefaultTriggerType = "Default";

// The trigger type a record of the trigger file is filed under: its own,
// except that "Combination" of the categories "Core" and "URad" is filed
// under "OPCS" (every text compared exactly).
inline std::string_view FiledTriggerType(std::string_view category,
                                         std::string_view type) {
  if ((category == "Core" || category == "URad") && type == "Combination") {
    return "OPCS";
  }
  return type;
}

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_REFERENCE_FILES_H_
