#ifndef ORVANE_TOOLS_IO_SHIPPED_MAPPINGS_H_
#define ORVANE_TOOLS_IO_SHIPPED_MAPPINGS_H_

#include <string>
#include <vector>

#include "tools/io/spell_csv.h"

namespace orvane::cli {

// A mapping file of the shipped folder, read.
struct ShippedMapping {
  std::string path;
  ColumnMapping mapping;
};

// The mapping files of the shipped folder (examples/columns/*.txt, in name
// order): the checkout's, or the installed copy beside the program. Empty
// when neither is there.
const std::vector<ShippedMapping>& ShippedMappings();

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_SHIPPED_MAPPINGS_H_
