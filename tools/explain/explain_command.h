#ifndef ORVANE_TOOLS_EXPLAIN_EXPLAIN_COMMAND_H_
#define ORVANE_TOOLS_EXPLAIN_EXPLAIN_COMMAND_H_

#include <iosfwd>
#include <string>

#include <rapidjson/document.h>

#include "plugin/json_allocator.h"
#include "tools/io/spell_input.h"

namespace orvane::cli {

// The input options are those of `group`, which read the input the same
// way and send every spell the same request.
struct ExplainOptions : InputOptions {
  std::string reference;
  // A second folder: each spell is explained with both, side by side.
  std::string newReference;
  bool json = false;
  bool acceptDamagedReference = false;
};

// Groups every spell of the input (JSON lines or CSV) with the library's
// core, as the module would, and prints each answer with the reasons for
// it.
int RunExplain(const ExplainOptions& options);

// The trace of one grouping as indented text, one line per decision: each
// episode's, then the spell's.
void RenderExplanation(const JsonValue& trace, std::ostream& out);
void RenderEpisode(const JsonValue& episode, std::ostream& out);
void RenderSpell(const JsonValue& spell, std::ostream& out);

// One request explained with one of two folders.
struct ExplainedSide {
  std::string folder;
  std::string answer;
  const JsonValue* trace = nullptr;
};

// The two explanations in two columns, old on the left, with the first line
// where they part marked.
void PrintSideBySide(const ExplainedSide& before, const ExplainedSide& after,
                     std::ostream& out);
// The same as one JSON document: {"Old": {"Folder", "Answer", "Explanation"},
// "New": {...}, "FirstDifference": the line of the rendered explanations
// (from 1) where they part, or null}.
std::string SideBySideJson(const ExplainedSide& before,
                           const ExplainedSide& after);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_EXPLAIN_EXPLAIN_COMMAND_H_
