#ifndef ORVANE_TOOLS_GROUP_GROUP_JOB_H_
#define ORVANE_TOOLS_GROUP_GROUP_JOB_H_

// What the grouping pipeline hands between its reader, workers and writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/compare/compare_answers.h"
#include "tools/io/answer_cells.h"
#include "tools/io/code_normaliser.h"
#include "tools/io/module_opening.h"
#include "tools/io/spell_input.h"

namespace orvane::cli::grouping {

// Spells read ahead per worker: enough to keep every worker busy while the
// answers are written in order, few enough that memory does not follow the
// input's size (at most threads x 2 x 64 spells are held at once, each
// keeping the room of the longest texts it has held). Batches of 32 woke a
// worker every 15 microseconds at 8 threads, and the reader spent a tenth
// of its time in the wake-ups; 4 x 128 held twice the memory for no speed.
constexpr std::size_t kSpellsPerBatch = 64;
constexpr std::size_t kBatchesInFlightPerThread = 2;

// What the summary counts from one answer.
struct AnswerFacts {
  uint64_t episodesWithErrors = 0;
  // "Field: Message", once per episode that has the error.
  std::vector<std::string> episodeErrors;
  std::vector<std::string> spellErrors;
  bool answered = false;
  std::string dominantServiceLine;
  std::string dominantNpoc;

  void Clear() {
    episodesWithErrors = 0;
    episodeErrors.clear();
    spellErrors.clear();
    answered = false;
    dominantServiceLine.clear();
    dominantNpoc.clear();
  }
};

// One spell on its way through the pipeline: what was read, then what one
// worker made of it. Its notes are written with the answer, so they come in
// input order.
struct SpellJob : InputSpell {
  // The answer line, or the CSV rows.
  std::string output;
  AnswerFacts facts;
  // Comparing: the answer with the new folder, and what changed. The new
  // answer's facts are only read when it is not the old answer.
  AnswerFacts newFacts;
  AnswerChange change;
  // "Field: Message" of the errors that normalised codes would mend, once
  // per episode that has them.
  std::vector<std::string> normalisable;
  // Not even its empty rows could be made (out of memory): its lines are
  // missing from the output, which the end of the run says.
  bool lost = false;

  // Ready for the next spell, keeping the room of its strings and lists:
  // one thread alone grouping a file reuses one job for every spell.
  void Reuse() {
    ReuseInput();
    lost = false;
    constexpr std::size_t kKeptRoom = 64 * 1024;
    if (output.capacity() > kKeptRoom) std::string().swap(output);
    output.clear();
    facts.Clear();
    newFacts.Clear();
    change.Clear();
    normalisable.clear();
  }
};

// Spells travel between threads in batches, so that handing them over costs
// little beside grouping them. A worker fills in every spell, then sets
// `done`; the writer reads them only after that.
struct Batch {
  std::vector<SpellJob> spells;
  bool done = false;
  // The input read up to the batch's last spell, for the progress meter.
  uint64_t bytesRead = 0;
};

// What every worker reads: the input's context (a copy of the one its
// SpellInput made) and the output's.
struct Context : InputContext, CsvAnswerLayout {
  const PluginModule* module = nullptr;
  const SpellInput* input = nullptr;
  // Comparing: the copy of the module prepared with the new folder, whose
  // answers are compared with `module`'s; the output is their differences.
  const PluginModule* newModule = nullptr;
  bool csvOut = false;
  uint64_t maxAnswerBytes = 0;
  // CSV: the names of the columns of `keep`, as --keep gives them.
  std::vector<std::string> keepNames;
  // Without --normalise-codes: the normaliser with which a spell whose
  // values are invalid is grouped once more, to tell how many of its
  // errors the option would mend.
  const CodeNormaliser* probe = nullptr;
};

inline std::string Where(const Context& context, uint64_t line) {
  return context.inputName + " line " + std::to_string(line) + ": ";
}

}  // namespace orvane::cli::grouping

#endif  // ORVANE_TOOLS_GROUP_GROUP_JOB_H_
