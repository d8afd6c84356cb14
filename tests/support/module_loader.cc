/*
 * Opens a shared library and resolves its exports into function pointers through which tests call
 * it. The constructor fills every pointer or ends the process, so the text helpers call them
 * unchecked. Those helpers size their buffers from the counts the module returns.
 */
#include "tests/support/module_loader.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <vector>

namespace orvane::testing {
namespace {

void* Resolve(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "module lacks the export %s\n", name);
    std::abort();
  }
  return symbol;
}

// Function is deduced from the member's declared type, so the cast trusts that declaration: dlsym
// checks the name, not the signature.
template <typename Function>
void Bind(void* handle, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(Resolve(handle, name));
}

}  // namespace

// RTLD_NOW makes an unresolved symbol fail here instead of at a later call.
LoadedModule::LoadedModule(const char* path)
    : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    std::abort();
  }
  Bind(handle, "GetVersion", GetVersion);
  Bind(handle, "GetPlugin", GetPlugin);
  Bind(handle, "Info", Info);
  Bind(handle, "CS_PluginName", CS_PluginName);
  Bind(handle, "CS_ProtocolFormat", CS_ProtocolFormat);
  Bind(handle, "CS_Description", CS_Description);
  Bind(handle, "CS_VersionMjr", CS_VersionMjr);
  Bind(handle, "CS_VersionMnr", CS_VersionMnr);
  Bind(handle, "CS_GetSchema", CS_GetSchema);
  Bind(handle, "CS_Prepare", CS_Prepare);
  Bind(handle, "CS_Process", CS_Process);
}

// The function pointers dangle once the library is unloaded.
LoadedModule::~LoadedModule() { dlclose(handle); }

std::string LoadedModule::Process(const std::string& request) const {
  std::vector<char> buffer(4096);
  for (;;) {
    const int count =
        CS_Process(0, request.c_str(), buffer.data(), buffer.size());
    if (count <= 0) return std::string();
    // A count below the capacity is a complete answer plus its NUL.
    if (static_cast<uint64_t>(count) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(count - 1));
    }
    // A count equal to the capacity also lands here: 4096 in 4096 bytes retries with 8192.
    buffer.resize(static_cast<std::size_t>(count) * 2);
  }
}

std::string LoadedModule::Schema() const {
  const int length = CS_GetSchema(nullptr, 0);
  // The extra byte leaves room for a terminator, which the returned text excludes.
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
  CS_GetSchema(buffer.data(), buffer.size());
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace orvane::testing
