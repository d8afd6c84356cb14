/*
 * Finds the folder of column mapping files that goes with the running program and reads it once,
 * on first use. ShippedMappings takes the folder from ShippedFolder, sorts the .txt paths in it
 * and keeps each mapping that loads; later calls return the same vector.
 */
#include "tools/io/shipped_mappings.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace orvane::cli {
namespace {

// The first folder of mapping files that is there.
std::string ShippedFolder() {
  std::vector<std::string> folders;
  std::error_code error;
  // An installed program's own copy first; then the checkout's, for the
  // program in a build folder.
  const std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    // Two parts come off the program's path: /usr/bin/tool gives
    // /usr/share/orvane/examples/columns.
    folders.push_back(
        (self.parent_path().parent_path() / "share/orvane/examples/columns")
            .string());
  }
#ifdef ORVANE_SOURCE_COLUMNS
  folders.push_back(ORVANE_SOURCE_COLUMNS);
#endif
  for (const std::string& folder : folders) {
    if (std::filesystem::is_directory(folder, error)) return folder;
  }
  return std::string();
}

}  // namespace

const std::vector<ShippedMapping>& ShippedMappings() {
  // An empty result is kept too, so a folder that appears later in the run goes unnoticed.
  static const std::vector<ShippedMapping> shipped = [] {
    std::vector<ShippedMapping> mappings;
    const std::string folder = ShippedFolder();
    if (folder.empty()) return mappings;
    std::vector<std::string> paths;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(folder, error)) {
      if (entry.path().extension() == ".txt") {
        paths.push_back(entry.path().string());
      }
    }
    // Directory iteration has no set order.
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
      ShippedMapping mapping;
      mapping.path = path;
      std::string unused;
      // A file that fails to load is left out whole, its reason dropped.
      if (mapping.mapping.Load(path, unused)) {
        mappings.push_back(std::move(mapping));
      }
    }
    return mappings;
  }();
  return shipped;
}

}  // namespace orvane::cli
