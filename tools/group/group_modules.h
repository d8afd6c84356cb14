#ifndef ORVANE_TOOLS_GROUP_GROUP_MODULES_H_
#define ORVANE_TOOLS_GROUP_GROUP_MODULES_H_

#include <future>
#include <string>
#include <vector>

#include "tools/cli/commands.h"
#include "tools/group/group_job.h"
#include "tools/io/module_opening.h"

namespace orvane::cli::grouping {

// The module, and for a comparison its copy, each prepared with its
// reference folder, and the folders' fingerprints, read while the spells
// are grouped: deciphering and hashing the tables again costs a good part
// of preparing them.
struct Modules {
  PluginModule old;
  PluginModule next;
  std::vector<std::future<std::string>> fingerprints;
};

// Opens the module (twice, comparing), prepares each with its folder and
// refuses a damaged one unless told otherwise, and points `context` at
// them. False after saying why not.
bool OpenModules(const GroupOptions& options, Modules& modules,
                 Context& context);

}  // namespace orvane::cli::grouping

#endif  // ORVANE_TOOLS_GROUP_GROUP_MODULES_H_
