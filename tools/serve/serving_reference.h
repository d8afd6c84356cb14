#ifndef ORVANE_TOOLS_SERVE_SERVING_REFERENCE_H_
#define ORVANE_TOOLS_SERVE_SERVING_REFERENCE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/plugin_module.h"

namespace orvane::serve {

// One copy of the module prepared with one reference folder, and what the
// service says of it. Requests hold it by shared_ptr for as long as they
// group with it, so the copy is closed (dlclose) when the last of them ends.
// Not copyable: the module is closed on destruction.
struct PreparedReference {
  host::PluginModule module;
  std::string folder;
  // "sha256:..." as `orvane group` shows it, or "unknown (REASON)".
  std::string fingerprint;
  // The module's schema document as `orvane schema` prints it.
  std::string schema;
  // The names of the modes the schema lists, in its order.
  std::vector<std::string> modes;
};

// The module's answer to one request, fetched as `orvane group` fetches it:
// "{}" when the module gives none, or one longer than `maxAnswerBytes`.
// False in that case. The buffer is the calling thread's own.
bool FetchAnswer(const PreparedReference& reference, const std::string& request,
                 uint64_t maxAnswerBytes, std::string& answer);

// The reference folder being served, replaced whole by Load. Every method
// may be called from any thread.
class ReferenceSlot {
 public:
  // `origin` is the module opened from the file named by --plugin; it is
  // never prepared itself, only copied (see OpenModuleCopy), and must
  // outlive the slot.
  explicit ReferenceSlot(const host::PluginModule& module) : origin(module) {}
  ReferenceSlot(const ReferenceSlot&) = delete;
  ReferenceSlot& operator=(const ReferenceSlot&) = delete;

  // Opens a fresh copy of the module, prepares it with `folder` and checks
  // the folder for damage as `orvane group` does; only when all of that
  // succeeds does the copy become the one new requests are grouped with.
  // Requests already under way finish with the copy they began with.
  // False, with what the preparation and the check said in `messages`
  // (one line each), when the folder cannot be served: the folder served
  // until then goes on being served. One Load runs at a time.
  bool Load(const std::string& folder, std::vector<std::string>& messages);

  // The folder being served; null until a Load has succeeded.
  std::shared_ptr<const PreparedReference> Current() const;

 private:
  const host::PluginModule& origin;
  std::mutex loading;
  mutable std::mutex guard;
  std::shared_ptr<const PreparedReference> current;
};

}  // namespace orvane::serve

#endif  // ORVANE_TOOLS_SERVE_SERVING_REFERENCE_H_
