#ifndef ORVANE_TOOLS_EXPLAIN_COMMAND_H_
#define ORVANE_TOOLS_EXPLAIN_COMMAND_H_

#include <iosfwd>
#include <string>

#include <rapidjson/document.h>

#include "plugin/json_allocator.h"

namespace orvane::cli {

struct ExplainOptions {
  std::string reference;
  std::string mode;
  std::string input = "-";
  bool json = false;
  bool acceptDamagedReference = false;
};

// Groups every request of the input (JSON lines) with the library's core,
// as the module would, and prints each answer with the reasons for it.
int RunExplain(const ExplainOptions& options);

// The trace of one grouping as indented text, one line per decision.
void RenderExplanation(const JsonValue& trace, std::ostream& out);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_EXPLAIN_COMMAND_H_
