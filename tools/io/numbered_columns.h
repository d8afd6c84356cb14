#ifndef ORVANE_TOOLS_IO_NUMBERED_COLUMNS_H_
#define ORVANE_TOOLS_IO_NUMBERED_COLUMNS_H_

#include <string>
#include <vector>

#include "tools/io/spell_csv.h"

namespace orvane::cli {

// Puts the values of each multi-valued item in order: the column named as
// the item itself first, then its numbered columns by their number
// (Diagnosis_2 after Diagnosis_1 wherever they stand, Diagnosis_10 after
// Diagnosis_9), and sets every Multi column's `rank` to match. Gaps in the
// numbers are kept as they come. Empty, with every rank set, when each
// item's order is plain; otherwise the columns are left as they were and
// the answer says which columns cannot be put in order and how to mend
// them: two columns of one number (DIAG_1 and DIAG_01), or the item's own
// name after a numbered column of it. The rule is docs/cli.md's, and
// python/orvane/columns.py follows it (tests/header_cases.json holds both).
std::string OrderNumberedColumns(std::vector<CsvColumn>& columns);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_NUMBERED_COLUMNS_H_
