// The whole public surface of the grouping plug-in.
//
// A host loads the module, resolves the functions below by name and talks to
// the one process-wide processor through them (or through the IProcessor
// pointer from GetPlugin). Texts are NUL-terminated 8-bit strings; every text
// the plug-in returns is a constant that stays valid while the module is
// loaded. The host owns every buffer.
//
// Threads: CS_Prepare must not overlap any other call: nothing is locked,
// and a preparation while other threads are inside CS_Process replaces the
// tables under them (the process crashes). A host that prepares again must
// first wait for every call in flight; one that needs two folders at once
// loads a second copy of the module file. Once prepared, CS_Process and
// CS_GetSchema only read shared state, so concurrent calls from several
// threads on different spells are safe.
//
// No exception ever leaves a function of this header: a failure inside
// preparation answers false, one inside processing or schema writing a count
// of 0.
//
// A C host includes this header too: it sees the record and the exported
// functions; IProcessor, a C++ class, is only an incomplete type there.

#ifndef ORVANE_INCLUDE_ORVANE_PLUGIN_H_
#define ORVANE_INCLUDE_ORVANE_PLUGIN_H_

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#endif

// Marks what the module exports. The module's own build defines
// ORVANE_COMPILE_LIBRARY and gets the export form; a host, which defines
// nothing, gets the import form.
#if defined(_WIN32)
#if defined(ORVANE_COMPILE_LIBRARY)
#define ORVANE_EXPORT __declspec(dllexport)
#else
#define ORVANE_EXPORT __declspec(dllimport)
#endif
#elif defined(ORVANE_COMPILE_LIBRARY)
#define ORVANE_EXPORT __attribute__((visibility("default")))
#else
#define ORVANE_EXPORT
#endif

// Filled by Info(). The layout is shared with the host.
typedef struct PluginInfo {
  int32_t versionMjr;
  int32_t versionMnr;
  const char* pluginName;
  const char* pluginType;
  const char* protocolFormat;
  const char* description;
} PluginInfo;

#ifdef __cplusplus
#define ORVANE_STATIC_ASSERT static_assert
#else
#define ORVANE_STATIC_ASSERT _Static_assert
#endif
ORVANE_STATIC_ASSERT(offsetof(PluginInfo, versionMjr) == 0,
                     "PluginInfo layout");
ORVANE_STATIC_ASSERT(offsetof(PluginInfo, versionMnr) == 4,
                     "PluginInfo layout");
ORVANE_STATIC_ASSERT(offsetof(PluginInfo, pluginName) == 8,
                     "PluginInfo layout");
ORVANE_STATIC_ASSERT(offsetof(PluginInfo, pluginType) == 16,
                     "PluginInfo layout");
ORVANE_STATIC_ASSERT(offsetof(PluginInfo, protocolFormat) == 24,
                     "PluginInfo layout");
ORVANE_STATIC_ASSERT(offsetof(PluginInfo, description) == 32,
                     "PluginInfo layout");
ORVANE_STATIC_ASSERT(sizeof(PluginInfo) == 40, "PluginInfo layout");
#undef ORVANE_STATIC_ASSERT

#ifdef __cplusplus

// The interface a host programs against. It has no state; copying copies
// nothing. The pointer from GetPlugin must never be deleted.
class ORVANE_EXPORT IProcessor {
 public:
  IProcessor();
  IProcessor(const IProcessor& other);
  IProcessor& operator=(const IProcessor& other);
  virtual ~IProcessor();

  // Groups the spell in the JSON text `request` and writes the answer into
  // `buffer`. Returns 0 (buffer untouched) when `buffer` is null or
  // `capacity` is below 256. Otherwise, with L the length of the answer: when
  // L < capacity the buffer holds the answer and a NUL and the result is
  // L + 1; else it holds the first capacity - 1 bytes and a NUL, and the
  // result is L. Counts saturate at INT32_MAX. The first argument is ignored.
  virtual int Process(int ignored, const char* request, char* buffer,
                      uint64_t capacity) = 0;

  // Writes the schema document into `buffer`, counting as Process does but
  // with no minimum capacity. A null buffer or a capacity of 0 writes nothing
  // and returns the length of the document.
  virtual int GetSchema(char* buffer, uint64_t capacity) = 0;

  // Loads the six reference files from `folder` (which must end with a path
  // separator) and prepares the grouping modes. True when everything loaded
  // and every mode is ready.
  virtual bool Prepare(const char* folder) = 0;
};

extern "C" {
#else
typedef struct IProcessor IProcessor;
#endif

ORVANE_EXPORT int GetVersion(void);
ORVANE_EXPORT IProcessor* GetPlugin(void);
ORVANE_EXPORT PluginInfo* Info(PluginInfo* info);
ORVANE_EXPORT const char* CS_PluginName(void);
ORVANE_EXPORT const char* CS_ProtocolFormat(void);
ORVANE_EXPORT const char* CS_Description(void);
ORVANE_EXPORT int CS_VersionMjr(void);
ORVANE_EXPORT int CS_VersionMnr(void);
ORVANE_EXPORT int CS_GetSchema(char* buffer, uint64_t capacity);
ORVANE_EXPORT bool CS_Prepare(const char* folder);
ORVANE_EXPORT int CS_Process(int ignored, const char* request, char* buffer,
                             uint64_t capacity);

// The exports' types, for a host that looks them up by name:
//   CS_ProcessFn process = (CS_ProcessFn)dlsym(handle, "CS_Process");
// Each is the type of a pointer to the function of the same name above.
typedef int (*GetVersionFn)(void);
typedef IProcessor* (*GetPluginFn)(void);
typedef PluginInfo* (*InfoFn)(PluginInfo* info);
typedef const char* (*CS_PluginNameFn)(void);
typedef const char* (*CS_ProtocolFormatFn)(void);
typedef const char* (*CS_DescriptionFn)(void);
typedef int (*CS_VersionMjrFn)(void);
typedef int (*CS_VersionMnrFn)(void);
typedef int (*CS_GetSchemaFn)(char* buffer, uint64_t capacity);
typedef bool (*CS_PrepareFn)(const char* folder);
typedef int (*CS_ProcessFn)(int ignored, const char* request, char* buffer,
                            uint64_t capacity);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // ORVANE_INCLUDE_ORVANE_PLUGIN_H_
