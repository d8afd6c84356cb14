#ifndef ORVANE_TOOLS_GROUP_SPELL_WORK_H_
#define ORVANE_TOOLS_GROUP_SPELL_WORK_H_

// What a worker does with one spell: ask the module, read its answer,
// write the spell's output.

#include <string>
#include <vector>

#include "tools/compare/compare_answers.h"
#include "tools/group/group_job.h"

namespace orvane::cli::grouping {

// A worker's answer buffers: one per module, so that both answers of a
// comparison can be read in place.
struct AnswerBuffers {
  std::vector<char> old;
  std::vector<char> next;
  // The answers' texts where they are not the output itself, kept for the
  // next spell with their room.
  std::string oldAnswer;
  std::string newAnswer;
  AnswerComparer comparer;
};

// Groups `job` and fills in its output. Never throws: running out of
// memory on one spell is reported for that spell, which is answered as one
// the plug-in could not read, and the others go on.
void WorkSafely(const Context& context, SpellJob& job, AnswerBuffers& buffers);

}  // namespace orvane::cli::grouping

#endif  // ORVANE_TOOLS_GROUP_SPELL_WORK_H_
