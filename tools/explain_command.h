#ifndef ORVANE_TOOLS_EXPLAIN_COMMAND_H_
#define ORVANE_TOOLS_EXPLAIN_COMMAND_H_

#include <iosfwd>
#include <string>

#include <rapidjson/document.h>

#include "plugin/json_allocator.h"
#include "tools/spell_input.h"

namespace orvane::cli {

// The input options are those of `group`, which read the input the same
// way and send every spell the same request.
struct ExplainOptions : InputOptions {
  std::string reference;
  bool json = false;
  bool acceptDamagedReference = false;
};

// Groups every spell of the input (JSON lines or CSV) with the library's
// core, as the module would, and prints each answer with the reasons for
// it.
int RunExplain(const ExplainOptions& options);

// The trace of one grouping as indented text, one line per decision.
void RenderExplanation(const JsonValue& trace, std::ostream& out);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_EXPLAIN_COMMAND_H_
