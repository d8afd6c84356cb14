/*
 * Copies the file of a loaded module into a new temporary folder, opens the copy there and removes
 * the folder again. The outcomes of copying and opening are kept until the folder is gone; then
 * one message names the first cause that applies: the copy, a noexec mount, or another error from
 * opening.
 */
#include "tools/compare/compare_module.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

#include "tools/io/shown_text.h"

namespace orvane::cli {

bool OpenModuleCopy(const PluginModule& loaded, PluginModule& copy,
                    std::FILE* messages) {
  const char* temporary = std::getenv("TMPDIR");
  std::string folder =
      std::string(temporary != nullptr && *temporary != '\0' ? temporary
                                                             : "/tmp") +
      "/orvane-module-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own buffer. The message
  // cuts the last component and names the parent folder.
  if (mkdtemp(folder.data()) == nullptr) {
    std::fprintf(messages,
                 "orvane: cannot make a temporary folder for a second copy "
                 "of the module in %s: %s\n",
                 folder.substr(0, folder.rfind('/')).c_str(),
                 std::strerror(errno));
    return false;
  }
  const std::filesystem::path source(loaded.path());
  const std::filesystem::path target =
      std::filesystem::path(folder) / source.filename();
  std::error_code failure;
  // With an error_code a failed copy does not throw, so the removal below is still reached.
  std::filesystem::copy_file(source, target, failure);
  std::string error;
  const bool opened = !failure && copy.Open(target.string(), error);
  // A folder on a file system mounted noexec takes the copy, and then no
  // library in it may be mapped: dlopen says only "failed to map segment".
  struct statvfs mount {};
  // Has to run while the folder exists, hence before remove_all. `opened` is also false after a
  // failed copy, which is why `failure` is tested first below.
  const bool noexec = !opened && statvfs(folder.c_str(), &mount) == 0 &&
                      (mount.f_flag & ST_NOEXEC) != 0;
  std::error_code ignored;
  // A failed removal goes to its own variable and leaves the result and the copy's error as they
  // were.
  std::filesystem::remove_all(folder, ignored);
  if (failure) {
    std::fprintf(messages,
                 "orvane: cannot copy the module %s for the second reference "
                 "folder: %s\n",
                 loaded.path().c_str(), failure.message().c_str());
    return false;
  }
  if (noexec) {
    const std::string where = folder.substr(0, folder.rfind('/'));
    std::fprintf(messages,
                 "orvane: the second copy of the module, for the second "
                 "reference folder, cannot be loaded from %s: its file "
                 "system is mounted noexec, where no library may be loaded. "
                 "Set TMPDIR to a folder on a file system that allows it "
                 "(TMPDIR=/var/tmp orvane compare ...)\n",
                 ShownText(where).c_str());
    return false;
  }
  if (!opened) {
    std::fprintf(messages, "orvane: %s\n", ShownText(error).c_str());
    return false;
  }
  return true;
}

}  // namespace orvane::cli
