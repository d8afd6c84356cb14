// A stand-in module for the host's tests: it prepares with any folder and
// answers every request with the request itself, each '~' made a NUL byte,
// so that a test can hand the host whatever answer a foreign module might
// give. A request that begins with {"Saturate" is answered with a count
// equal to the capacity, however large, as a faulty module might.

#include <climits>
#include <cstring>
#include <string>

#include "orvane/plugin.h"

extern "C" {

ORVANE_EXPORT int GetVersion() { return 1; }
ORVANE_EXPORT IProcessor* GetPlugin() { return nullptr; }
ORVANE_EXPORT PluginInfo* Info(PluginInfo* info) { return info; }
ORVANE_EXPORT const char* CS_PluginName() { return "echo"; }
ORVANE_EXPORT const char* CS_ProtocolFormat() { return "json"; }
ORVANE_EXPORT const char* CS_Description() { return "answers its requests"; }
ORVANE_EXPORT int CS_VersionMjr() { return 1; }
ORVANE_EXPORT int CS_VersionMnr() { return 0; }
ORVANE_EXPORT bool CS_Prepare(const char*) { return true; }

ORVANE_EXPORT int CS_GetSchema(char* buffer, uint64_t capacity) {
  if (buffer == nullptr || capacity < 3) return 2;
  std::memcpy(buffer, "{}", 3);
  return 3;
}

ORVANE_EXPORT int CS_Process(int, const char* request, char* buffer,
                             uint64_t capacity) {
  if (request == nullptr || buffer == nullptr || capacity < 256) return 0;
  if (std::strncmp(request, "{\"Saturate\"", 11) == 0 && capacity < INT_MAX) {
    std::memset(buffer, 'x', capacity - 1);
    buffer[capacity - 1] = '\0';
    return static_cast<int>(capacity);
  }
  std::string answer(request);
  for (char& c : answer) {
    if (c == '~') c = '\0';
  }
  const std::size_t length = answer.size();
  const std::size_t written = length < capacity ? length : capacity - 1;
  std::memcpy(buffer, answer.data(), written);
  buffer[written] = '\0';
  return static_cast<int>(length < capacity ? length + 1 : length);
}

}  // extern "C"
