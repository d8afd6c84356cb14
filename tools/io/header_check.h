#ifndef ORVANE_TOOLS_IO_HEADER_CHECK_H_
#define ORVANE_TOOLS_IO_HEADER_CHECK_H_

#include <set>
#include <string>
#include <vector>

#include "tools/io/shipped_mappings.h"
#include "tools/io/spell_csv.h"

namespace orvane::cli {

// What the schema says of one mode's input episode fields, and the shapes
// of every mode's input fields.
struct ModeFields {
  std::string mode;
  // Every mode of the schema, in its order.
  std::vector<std::string> modes;
  // In the schema's order.
  std::vector<std::string> names;
  // Those marked "required", in the schema's order.
  std::vector<std::string> required;
  // Over every mode: the multi-valued ("stringarray") and single-valued
  // ("string") input field names.
  std::set<std::string> multi;
  std::set<std::string> single;
};

// What a header comes to: each column's role, and the lines that tell the
// user what will not be read and what looks wrong, with the fix.
struct HeaderPlan {
  std::vector<CsvColumn> columns;
  // Columns without a name.
  std::vector<std::string> notes;
  // The header check's lines, in order; the last names the fix when the
  // run is to stop.
  std::vector<std::string> lines;
  // A column or family looks like a field no column supplies, or a
  // required field has no column: the run stops unless told to go on.
  bool mismatch = false;
  // Nothing can be grouped (no key column, two columns of one name):
  // `error` says why, and `lines` may say more.
  std::string error;
};

// Plans the header's columns under `mapping` and checks them against the
// mode. The rules are those of docs/cli.md ("Naming an extract's columns"
// and "The header is checked against the mode"), which the Python package
// follows line for line; tests/header_cases.json holds both to them.
// `accepting`: the user groups all the same, which the last line says.
HeaderPlan CheckHeader(const std::vector<std::string>& header,
                       const ColumnMapping& mapping,
                       const std::string& keyColumn, const ModeFields& fields,
                       const std::vector<ShippedMapping>& shipped,
                       bool accepting);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_HEADER_CHECK_H_
