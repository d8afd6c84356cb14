#include "tools/compare/compare_module.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace orvane::cli {

bool OpenModuleCopy(const PluginModule& loaded, PluginModule& copy,
                    std::FILE* messages) {
  const char* temporary = std::getenv("TMPDIR");
  std::string folder =
      std::string(temporary != nullptr && *temporary != '\0' ? temporary
                                                             : "/tmp") +
      "/orvane-module-XXXXXX";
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
  std::filesystem::copy_file(source, target, failure);
  std::string error;
  const bool opened = !failure && copy.Open(target.string(), error);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (failure) {
    std::fprintf(messages,
                 "orvane: cannot copy the module %s for the second reference "
                 "folder: %s\n",
                 loaded.path().c_str(), failure.message().c_str());
    return false;
  }
  if (!opened) {
    std::fprintf(messages, "orvane: %s\n", error.c_str());
    return false;
  }
  return true;
}

}  // namespace orvane::cli
