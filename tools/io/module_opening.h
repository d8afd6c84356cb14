#ifndef ORVANE_TOOLS_IO_MODULE_OPENING_H_
#define ORVANE_TOOLS_IO_MODULE_OPENING_H_

#include <cstdio>
#include <string>

#include "host/plugin_module.h"

namespace orvane::cli {

// The commands hold the module by this name.
using host::PluginModule;

// The module's path: `requested`, or when it is empty the first default
// path that exists (the first of them when none does).
std::string ModulePath(const std::string& requested);

// Opens the module at `requested`, or at the first default path that exists
// when `requested` is empty. Prints one line to stderr and returns false when
// it cannot.
bool OpenModule(const std::string& requested, PluginModule& module);

// Prepares the module with the reference data in `folder`. Prints what went
// wrong to `messages`, with a hint to run the check, and returns false when
// preparation fails.
bool PrepareModule(const PluginModule& module, const std::string& folder,
                   std::FILE* messages = stderr);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_MODULE_OPENING_H_
