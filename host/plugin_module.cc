/*
 * Loads a plug-in module at run time and calls it through function pointers looked up by name.
 * Open must succeed before Process or Schema is called, since both go straight through the
 * pointers it fills. Answers come back through FetchCounted, which settles the buffer size in at
 * most two calls, and are then copied into strings. The destructor unloads the module, after which
 * those pointers lead nowhere.
 */
#include "host/plugin_module.h"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>

#include "host/answer_fetch.h"

#ifndef ORVANE_MODULE_FILE_NAME
#define ORVANE_MODULE_FILE_NAME "ProcessorOrvane_1819_x64.so"
#endif
// Path from the installed executable's folder to the installed module's.
#ifndef ORVANE_INSTALLED_MODULE_DIR
#define ORVANE_INSTALLED_MODULE_DIR "../lib/orvane"
#endif

namespace orvane::host {
namespace {

// The pointer's declared type decides the cast; dlsym knows only the name, so a signature that
// differs from the module's goes unnoticed here.
template <typename Function>
bool Bind(void* handle, const char* name, Function*& function,
          std::string& error) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string("the module does not export ") + name;
    return false;
  }
  function = reinterpret_cast<Function*>(symbol);
  return true;
}

// Falls back to the working directory when the link cannot be read; the error_code overloads keep
// either lookup from throwing.
std::filesystem::path ExecutableFolder() {
  std::error_code failure;
  std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) return std::filesystem::current_path(failure);
  return self.parent_path();
}

}  // namespace

PluginModule::~PluginModule() {
  if (handle != nullptr) dlclose(handle);
}

bool PluginModule::Open(const std::string& path, std::string& error) {
  // dlopen searches the library path for a bare name; a host names a file.
  std::string file = path;
  if (file.find('/') == std::string::npos) file = "./" + file;
  // RTLD_NOW makes an unresolved symbol fail here rather than in a later call; RTLD_LOCAL keeps
  // the module's symbols from resolving those of libraries loaded afterwards.
  handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    error = "cannot load the module " + path + ": " +
            (reason != nullptr ? reason : "unknown reason");
    return false;
  }
  modulePath = path;
  // The chain stops at the first missing export, so `error` names that one and the later pointers
  // are not set.
  return Bind(handle, "GetVersion", GetVersion, error) &&
         Bind(handle, "GetPlugin", GetPlugin, error) &&
         Bind(handle, "Info", Info, error) &&
         Bind(handle, "CS_PluginName", CS_PluginName, error) &&
         Bind(handle, "CS_ProtocolFormat", CS_ProtocolFormat, error) &&
         Bind(handle, "CS_Description", CS_Description, error) &&
         Bind(handle, "CS_VersionMjr", CS_VersionMjr, error) &&
         Bind(handle, "CS_VersionMnr", CS_VersionMnr, error) &&
         Bind(handle, "CS_GetSchema", CS_GetSchema, error) &&
         Bind(handle, "CS_Prepare", CS_Prepare, error) &&
         Bind(handle, "CS_Process", CS_Process, error);
}

std::vector<std::string> PluginModule::DefaultPaths() {
  const std::filesystem::path folder = ExecutableFolder();
  // Beside the executable first, then the installed place: from /opt/x/bin the default folder
  // gives /opt/x/lib/orvane.
  return {(folder / ORVANE_MODULE_FILE_NAME).string(),
          (folder / ORVANE_INSTALLED_MODULE_DIR / ORVANE_MODULE_FILE_NAME)
              .lexically_normal()
              .string()};
}

PluginModule::Answer PluginModule::Process(const std::string& request,
                                           std::vector<char>& buffer,
                                           std::string& answer,
                                           uint64_t maxLength,
                                           uint64_t& length) const {
  uint64_t fetched = 0;
  // For an answer of 100000 bytes in a fresh buffer, the first call offers 65536 and counts
  // 100000; the second offers 100001, and `fetched` becomes 100000.
  const Fetched outcome = FetchCounted(
      [&](char* room, uint64_t capacity) {
        return CS_Process(0, request.c_str(), room, capacity);
      },
      buffer, maxLength, fetched);
  switch (outcome) {
    case Fetched::Whole:
      answer.assign(buffer.data(), static_cast<std::size_t>(fetched));
      return Answer::Whole;
    case Fetched::TooLong:
      length = fetched;
      return Answer::TooLong;
    // Neither `answer` nor `length` is touched here, so they keep what the caller had in them.
    case Fetched::NoAnswer:
    case Fetched::Uncounted:
      break;
  }
  return Answer::None;
}

std::string PluginModule::Process(const std::string& request) const {
  std::vector<char> buffer;
  std::string answer;
  uint64_t length = 0;
  // No length exceeds UINT64_MAX, so TooLong cannot occur; an empty result means no answer or an
  // empty one.
  const Answer outcome = Process(request, buffer, answer, UINT64_MAX, length);
  return outcome == Answer::Whole ? answer : std::string();
}

std::string PluginModule::Schema() const {
  std::vector<char> buffer;
  uint64_t length = 0;
  const Fetched outcome = FetchCounted(
      [&](char* room, uint64_t capacity) {
        return CS_GetSchema(room, capacity);
      },
      buffer, UINT64_MAX, length);
  return outcome == Fetched::Whole
             ? std::string(buffer.data(), static_cast<std::size_t>(length))
             : std::string();
}

}  // namespace orvane::host
