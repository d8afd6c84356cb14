/*
 * Finds the plug-in module, opens it and prepares it with a reference folder. OpenModule must
 * succeed before PrepareModule is called, since preparing calls into the opened module. Each
 * failure ends in a printed message and a false return, so callers need only stop.
 */
#include "tools/io/module_opening.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tools/cli/commands.h"
#include "tools/io/shown_text.h"

namespace orvane::cli {

std::string ModulePath(const std::string& requested) {
  if (!requested.empty()) return requested;
  const std::vector<std::string> candidates = PluginModule::DefaultPaths();
  for (const std::string& candidate : candidates) {
    // With an error code given, exists() does not throw: a candidate that cannot be examined
    // counts as absent and the search goes on.
    std::error_code ignored;
    if (std::filesystem::exists(candidate, ignored)) return candidate;
  }
  return candidates.front();
}

bool OpenModule(const std::string& requested, PluginModule& module) {
  const std::string path = ModulePath(requested);
  std::string error;
  if (!module.Open(path, error)) {
    std::fprintf(stderr, "orvane: %s\n", ShownText(error).c_str());
    return false;
  }
  return true;
}

bool PrepareModule(const PluginModule& module, const std::string& folder,
                   std::FILE* messages) {
  // Selects the overloads that do not throw; its value is not read, so a folder that cannot be
  // examined is reported as not existing.
  std::error_code failure;
  if (!std::filesystem::is_directory(folder, failure)) {
    std::fprintf(messages,
                 std::filesystem::exists(folder, failure)
                     ? "orvane: %s is not a folder\n"
                     : "orvane: the reference folder %s does not exist\n",
                 ShownText(folder).c_str());
    return false;
  }
  const std::string text = FolderText(folder);
  if (module.CS_Prepare(text.c_str())) return true;
  std::fprintf(messages,
               "orvane: the plug-in could not be prepared with the reference "
               "data in %s\n",
               ShownText(folder).c_str());
  // Advice, when there is some, takes the place of the hint below.
  const std::string advice = PlainTablesAdvice(folder);
  if (!advice.empty()) {
    std::fprintf(messages, "orvane: %s\n", ShownText(advice).c_str());
    return false;
  }
  std::fprintf(
      messages, "orvane: run %s to see what is wrong\n",
      ShownText("orvane refdata check " + ShellQuoted(folder)).c_str());
  return false;
}

}  // namespace orvane::cli
