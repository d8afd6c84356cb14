// A stand-in module for the hosts' tests: every export forwards to a private
// copy of the built module (so that it shares no processor with anyone else
// who loads the module in the same process), and the module keeps the
// capacity of every CS_Process and CS_GetSchema call, which a test reads
// with CountedCalls to see how a host fetched its answers.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "orvane/plugin.h"

namespace {

// The built module's exports, resolved once from the private copy.
struct Forwarded {
  Forwarded() {
    std::error_code failure;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path(failure) /
        ("orvane-counting-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder, failure);
    const std::filesystem::path copy =
        folder / std::filesystem::path(ORVANE_MODULE_PATH).filename();
    std::filesystem::copy_file(
        ORVANE_MODULE_PATH, copy,
        std::filesystem::copy_options::overwrite_existing, failure);
    handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The copy is mapped; the file is no longer needed.
    std::filesystem::remove_all(folder, failure);
    if (handle == nullptr) {
      std::fprintf(stderr, "counting module: %s\n", dlerror());
      std::abort();
    }
  }

  template <typename Function>
  Function* Resolve(const char* name) const {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
      std::fprintf(stderr, "counting module: no %s\n", name);
      std::abort();
    }
    return reinterpret_cast<Function*>(symbol);
  }

  void* handle = nullptr;
};

const Forwarded& Module() {
  static const Forwarded forwarded;
  return forwarded;
}

std::mutex countedLock;
std::vector<uint64_t> counted;

void Count(uint64_t capacity) {
  const std::lock_guard<std::mutex> hold(countedLock);
  counted.push_back(capacity);
}

}  // namespace

extern "C" {

ORVANE_EXPORT int GetVersion() {
  return Module().Resolve<int()>("GetVersion")();
}
ORVANE_EXPORT IProcessor* GetPlugin() {
  return Module().Resolve<IProcessor*()>("GetPlugin")();
}
ORVANE_EXPORT PluginInfo* Info(PluginInfo* info) {
  return Module().Resolve<PluginInfo*(PluginInfo*)>("Info")(info);
}
ORVANE_EXPORT const char* CS_PluginName() {
  return Module().Resolve<const char*()>("CS_PluginName")();
}
ORVANE_EXPORT const char* CS_ProtocolFormat() {
  return Module().Resolve<const char*()>("CS_ProtocolFormat")();
}
ORVANE_EXPORT const char* CS_Description() {
  return Module().Resolve<const char*()>("CS_Description")();
}
ORVANE_EXPORT int CS_VersionMjr() {
  return Module().Resolve<int()>("CS_VersionMjr")();
}
ORVANE_EXPORT int CS_VersionMnr() {
  return Module().Resolve<int()>("CS_VersionMnr")();
}
ORVANE_EXPORT bool CS_Prepare(const char* folder) {
  return Module().Resolve<bool(const char*)>("CS_Prepare")(folder);
}
ORVANE_EXPORT int CS_GetSchema(char* buffer, uint64_t capacity) {
  Count(capacity);
  return Module().Resolve<int(char*, uint64_t)>("CS_GetSchema")(buffer,
                                                                capacity);
}
ORVANE_EXPORT int CS_Process(int ignored, const char* request, char* buffer,
                             uint64_t capacity) {
  Count(capacity);
  return Module().Resolve<int(int, const char*, char*, uint64_t)>("CS_Process")(
      ignored, request, buffer, capacity);
}

// The number of CS_Process and CS_GetSchema calls since the last call of
// CountedCalls, whose capacities, in call order, go to `capacities` as far
// as `room` allows; the count starts again from 0.
ORVANE_EXPORT int CountedCalls(uint64_t* capacities, int room) {
  const std::lock_guard<std::mutex> hold(countedLock);
  const int calls = static_cast<int>(counted.size());
  for (int i = 0; i < calls && i < room; ++i) {
    capacities[i] = counted[static_cast<std::size_t>(i)];
  }
  counted.clear();
  return calls;
}

}  // extern "C"
