#include "tools/group/group_modules.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <new>
#include <string>

#include "tools/compare/compare_module.h"
#include "tools/refdata/reference_fingerprint.h"

namespace orvane::cli::grouping {
namespace {

// Prepares `module` with `folder` and begins its `fingerprint`; false after
// saying on `messages` why it cannot be used. The library prepares with a
// folder it reads only in part; the user is told, and nothing is grouped,
// unless told to go on.
bool PrepareWith(const GroupOptions& options, const PluginModule& module,
                 const std::string& folder, std::FILE* messages,
                 std::future<std::string>& fingerprint) {
  if (!PrepareModule(module, folder, messages)) return false;
  if (!options.acceptDamagedReference &&
      RefuseDamagedReference(folder, messages)) {
    return false;
  }
  fingerprint = std::async(std::launch::async, ShownFingerprint, folder);
  return true;
}

// What one folder's start said, held back until it is its turn to speak.
class HeldMessages {
 public:
  HeldMessages() : stream(open_memstream(&text, &size)) {
    if (stream == nullptr) throw std::bad_alloc();
  }
  ~HeldMessages() {
    if (stream != nullptr) std::fclose(stream);
    std::free(text);
  }
  HeldMessages(const HeldMessages&) = delete;
  HeldMessages& operator=(const HeldMessages&) = delete;

  std::FILE* messages() const { return stream; }
  // Puts what was said on stderr.
  void Say() {
    std::fclose(stream);
    stream = nullptr;
    std::fwrite(text, 1, size, stderr);
  }

 private:
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream = nullptr;
};

}  // namespace

bool OpenModules(const GroupOptions& options, Modules& modules,
                 Context& context) {
  if (!OpenModule(options.plugin, modules.old)) return false;
  if (options.newReference.empty()) {
    modules.fingerprints.resize(1);
    if (!PrepareWith(options, modules.old, options.reference, stderr,
                     modules.fingerprints[0])) {
      return false;
    }
    context.module = &modules.old;
    return true;
  }
  // The new folder gets ready beside the old: preparing and checking a
  // folder is mostly deciphering it, and one after the other the two
  // doubled the start, which on many threads is a good part of a run.
  // Each folder's messages are said in the order the folders are named,
  // and none of the new folder's when the old cannot be used, as when they
  // took turns; a failure (out of memory) is raised after what was said
  // before it. Each fingerprint is begun as soon as its folder is ready.
  modules.fingerprints.resize(2);
  HeldMessages oldSaid;
  HeldMessages newSaid;
  std::future<bool> next = std::async(std::launch::async, [&] {
    return OpenModuleCopy(modules.old, modules.next, newSaid.messages()) &&
           PrepareWith(options, modules.next, options.newReference,
                       newSaid.messages(), modules.fingerprints[1]);
  });
  std::exception_ptr oldFailure;
  bool oldReady = false;
  try {
    oldReady = PrepareWith(options, modules.old, options.reference,
                           oldSaid.messages(), modules.fingerprints[0]);
  } catch (...) {
    oldFailure = std::current_exception();
  }
  std::exception_ptr newFailure;
  bool newReady = false;
  try {
    newReady = next.get();
  } catch (...) {
    newFailure = std::current_exception();
  }
  oldSaid.Say();
  if (oldFailure) std::rethrow_exception(oldFailure);
  if (!oldReady) return false;
  newSaid.Say();
  if (newFailure) std::rethrow_exception(newFailure);
  if (!newReady) return false;
  context.module = &modules.old;
  context.newModule = &modules.next;
  return true;
}

}  // namespace orvane::cli::grouping
