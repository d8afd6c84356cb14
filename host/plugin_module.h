#ifndef ORVANE_HOST_PLUGIN_MODULE_H_
#define ORVANE_HOST_PLUGIN_MODULE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/plugin.h"

namespace orvane::host {

// The grouping module, opened with dlopen and used only through the
// functions it exports, the way any host uses it: the `orvane` program, the
// tests that talk to the built module and the benchmarks all load it through
// this one class. Not copyable; the module is closed on destruction.
class PluginModule {
 public:
  PluginModule() = default;
  ~PluginModule();
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  // Opens the module at `path` and resolves every export. False, with a
  // sentence in `error`, when the file cannot be loaded or lacks an export;
  // the exports are then not to be called. Call once per object.
  bool Open(const std::string& path, std::string& error);

  // Where a host finds the module by default: beside the running executable,
  // or in the library folder of an installed tree.
  static std::vector<std::string> DefaultPaths();

  const std::string& path() const { return modulePath; }

  // What Process() made of one request.
  enum class Answer {
    // `answer` holds the whole answer.
    Whole,
    // The module answered 0: it refused, failed inside (out of memory), or
    // the answer was longer than its count can report; or two calls for
    // the same request disagreed on the answer's length.
    None,
    // The answer is longer than the caller accepts; `length` says how long.
    TooLong
  };

  // Answers CS_Process for `request` into `buffer` by FetchCounted
  // (host/answer_fetch.h), so in at most two calls, and stores the answer
  // (without its NUL) in `answer`. On Whole `buffer` also holds the answer
  // followed by a NUL, whatever the module wrote after it, for a caller to
  // read it in place. An answer of up to `maxLength` bytes is taken; a
  // longer one is TooLong, with its length in `length`.
  Answer Process(const std::string& request, std::vector<char>& buffer,
                 std::string& answer, uint64_t maxLength,
                 uint64_t& length) const;
  // The whole answer to `request`; empty when the module gave none (every
  // answer it gives is at least "{}").
  std::string Process(const std::string& request) const;
  // The schema document; empty when the module wrote none.
  std::string Schema() const;

  // The exports, typed by the public header.
  GetVersionFn GetVersion = nullptr;
  GetPluginFn GetPlugin = nullptr;
  InfoFn Info = nullptr;
  CS_PluginNameFn CS_PluginName = nullptr;
  CS_ProtocolFormatFn CS_ProtocolFormat = nullptr;
  CS_DescriptionFn CS_Description = nullptr;
  CS_VersionMjrFn CS_VersionMjr = nullptr;
  CS_VersionMnrFn CS_VersionMnr = nullptr;
  CS_GetSchemaFn CS_GetSchema = nullptr;
  CS_PrepareFn CS_Prepare = nullptr;
  CS_ProcessFn CS_Process = nullptr;

 private:
  void* handle = nullptr;
  std::string modulePath;
};

}  // namespace orvane::host

#endif  // ORVANE_HOST_PLUGIN_MODULE_H_
