#ifndef ORVANE_TOOLS_REFDATA_MODE_NEEDS_H_
#define ORVANE_TOOLS_REFDATA_MODE_NEEDS_H_

#include <vector>

#include "modes/mode_processor_base.h"

namespace orvane::cli {

// What the grouping modes need when they prepare, as the modes state it.
// The verdict comes from the modes themselves; these say what a failed one
// was missing, and which fields a missing validation list leaves
// unchecked.
struct ModeNeeds {
  const char* mode;
  const std::vector<ValidatedField>& fields;
  std::vector<const char*> lists;
};

const std::vector<ModeNeeds>& NeedsOfModes();

// A named list some modes need, or a validation list some modes check a
// field against (`field`), with those modes in the order of NeedsOfModes().
struct RequiredList {
  const char* name;
  const char* field;
  std::vector<const char*> modes;
};

// The named lists the modes need to prepare.
const std::vector<RequiredList>& RequiredLists();

// The validation lists the modes check fields against.
const std::vector<RequiredList>& CheckedFields();

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_REFDATA_MODE_NEEDS_H_
