#ifndef ORVANE_TOOLS_COMPARE_COMPARE_MODULE_H_
#define ORVANE_TOOLS_COMPARE_COMPARE_MODULE_H_

#include <cstdio>

#include "tools/io/module_opening.h"

namespace orvane::cli {

// Opens a second, independent instance of the module `loaded` was opened
// from, to be prepared with other reference data. The module keeps one
// processor for the whole process, and dlopen hands back the same instance
// for the same file, so the file is copied to a private temporary folder and
// the copy opened (with RTLD_LOCAL, as every module is): it gets its own
// processor and tables. The copy is removed once loaded; the mapping lives
// on. Prints one line to `messages` and returns false when it cannot.
bool OpenModuleCopy(const PluginModule& loaded, PluginModule& copy,
                    std::FILE* messages = stderr);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_COMPARE_COMPARE_MODULE_H_
