#ifndef ORVANE_TOOLS_REFERENCE_FILES_H_
#define ORVANE_TOOLS_REFERENCE_FILES_H_

#include <array>

namespace orvane::cli {

// The six files of a reference folder, in the order the library loads them.
struct ReferenceFile {
  const char* name;
  // Field count a record needs; the trigger file takes this many or more.
  unsigned fields;
  bool atLeast;
  bool skipsHeader;
};

inline constexpr std::array<ReferenceFile, 6> kReferenceFiles = {{
    {"ValidationLists.csv.enc", 2, false, false},
    {"Lists.csv.enc", 3, false, false},
    {"RuleDefs.csv.enc", 7, false, false},
    {"TriggerAndRulesToHrg.csv.enc", 8, true, true},
    {"ServiceLineToNPoC.csv.enc", 2, false, false},
    {"ServiceLineToOutputCode.csv.enc", 2, false, false},
}};

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_REFERENCE_FILES_H_
