#ifndef ORVANE_TESTS_SUPPORT_BUILT_MODULE_H_
#define ORVANE_TESTS_SUPPORT_BUILT_MODULE_H_

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/plugin_module.h"

namespace orvane::testing {

// The module this build made (or a copy at `path`), opened as a host opens
// it. A test cannot go on without it, so a module that fails to open ends
// the program with the reason.
class BuiltModule : public host::PluginModule {
 public:
  explicit BuiltModule(const std::string& path = ORVANE_MODULE_PATH) {
    std::string error;
    if (!Open(path, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  }
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_BUILT_MODULE_H_
