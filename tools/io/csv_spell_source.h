#ifndef ORVANE_TOOLS_IO_CSV_SPELL_SOURCE_H_
#define ORVANE_TOOLS_IO_CSV_SPELL_SOURCE_H_

#include <memory>

#include "tools/io/job_source.h"
#include "tools/io/spell_csv.h"
#include "tools/io/spell_input.h"

namespace orvane::cli {

// The spells of a CSV extract, whose header `rows` has read: the rows up to
// each change of spell key, or with `unsorted` every row of each key in
// order of first appearance.
std::unique_ptr<JobSource> CsvSpellSourceOf(CsvRowReader& rows,
                                            const InputContext& context,
                                            bool unsorted);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_CSV_SPELL_SOURCE_H_
