#ifndef ORVANE_TOOLS_IO_ANSWER_CELLS_H_
#define ORVANE_TOOLS_IO_ANSWER_CELLS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/json_allocator.h"
#include "tools/io/spell_csv.h"

namespace orvane::cli {

// How an answer becomes CSV rows: what the output's options chose.
struct CsvAnswerLayout {
  // Errors as JSON arrays rather than readable text.
  bool jsonErrors = false;
  // The episode items that get a column of their own (the others have one
  // already).
  std::vector<std::string> extraColumns;
  // CSV input: the input columns carried through to each output row
  // (--keep).
  std::vector<std::size_t> keep;
};

// The columns of every CSV output row, before the extra items and the kept
// columns.
extern const std::vector<std::string> kCsvOutputHeader;

// One row for each episode of `spell`, from its answer, onto `out`.
void WriteCsvRows(const CsvAnswerLayout& context, const JsonValue& answer,
                  const CsvSpell& spell, std::string& out);

// The answer's episodes: one for every episode the plug-in read from a
// request it answered.
uint64_t AnsweredEpisodes(const JsonValue& answer);

// The spell of a JSON line as CSV output shows it: the answer's "Id" and
// one row for each episode answered, or one row when there are none, so
// that every line has its rows.
CsvSpell AnsweredSpell(const JsonValue& answer);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_ANSWER_CELLS_H_
