#ifndef ORVANE_TESTS_SUPPORT_MODULE_LOADER_H_
#define ORVANE_TESTS_SUPPORT_MODULE_LOADER_H_

#include <cstdint>
#include <string>

#include "orvane/plugin.h"

namespace orvane::testing {

// The built module, opened with dlopen and used only through the functions
// it exports, as a host uses it. Aborts the test program when the module or
// one of its exports cannot be found.
class LoadedModule {
 public:
  explicit LoadedModule(const char* path = ORVANE_MODULE_PATH);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  int (*GetVersion)();
  IProcessor* (*GetPlugin)();
  PluginInfo* (*Info)(PluginInfo*);
  const char* (*CS_PluginName)();
  const char* (*CS_ProtocolFormat)();
  const char* (*CS_Description)();
  int (*CS_VersionMjr)();
  int (*CS_VersionMnr)();
  int (*CS_GetSchema)(char*, uint64_t);
  bool (*CS_Prepare)(const char*);
  int (*CS_Process)(int, const char*, char*, uint64_t);

  // The whole answer to `request`, growing the buffer until it fits.
  std::string Process(const std::string& request) const;
  std::string Schema() const;

 private:
  void* handle;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_MODULE_LOADER_H_
