#include "orvane/plugin.h"
#include "plugin/guarded.h"
#include "plugin/processor.h"

namespace {

constexpr const char* kPluginName = "Orvane_1819";
constexpr const char* kPluginType = "Processor";
constexpr const char* kProtocolFormat = "JSON";
constexpr const char* kDescription = "Orvane 2018/19";
// The version of the host interface (the exports and IProcessor) that hosts
// check before anything else, and the plug-in's own major and minor version.
constexpr int kInterfaceVersion = 11;
constexpr int kVersion = 1;

// Built on first demand (thread-safely, as a function-local static) and
// destroyed when the module is unloaded.
orvane::Processor& TheProcessor() {
  static orvane::Processor processor;
  return processor;
}

}  // namespace

extern "C" {

int GetVersion() { return kInterfaceVersion; }

IProcessor* GetPlugin() {
  return orvane::Guarded<IProcessor*>(nullptr, [] { return &TheProcessor(); });
}

PluginInfo* Info(PluginInfo* info) {
  if (info == nullptr) return info;
  info->versionMjr = kVersion;
  info->versionMnr = kVersion;
  info->pluginName = kPluginName;
  info->pluginType = kPluginType;
  info->protocolFormat = kProtocolFormat;
  info->description = kDescription;
  return info;
}

const char* CS_PluginName() { return kPluginName; }
const char* CS_ProtocolFormat() { return kProtocolFormat; }
const char* CS_Description() { return kDescription; }
int CS_VersionMjr() { return kVersion; }
int CS_VersionMnr() { return kVersion; }

int CS_GetSchema(char* buffer, uint64_t capacity) {
  return orvane::Guarded(
      0, [&] { return TheProcessor().GetSchema(buffer, capacity); });
}

bool CS_Prepare(const char* folder) {
  return orvane::Guarded(false, [&] { return TheProcessor().Prepare(folder); });
}

int CS_Process(int ignored, const char* request, char* buffer,
               uint64_t capacity) {
  return orvane::Guarded(0, [&] {
    return TheProcessor().Process(ignored, request, buffer, capacity);
  });
}

}  // extern "C"
