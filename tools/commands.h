#ifndef ORVANE_TOOLS_COMMANDS_H_
#define ORVANE_TOOLS_COMMANDS_H_

#include <cstddef>
#include <string>

namespace orvane::cli {

// What every subcommand answers the shell.
constexpr int kExitOk = 0;
// Bad or incomplete data: unreadable files, reference data that does not
// prepare, input lines that could not be grouped. Everything else was still
// done.
constexpr int kExitDataProblem = 1;
// The command line itself was wrong; nothing was done.
constexpr int kExitUsage = 2;

struct GroupOptions {
  std::string plugin;
  std::string reference;
  std::string mode;
  std::string input = "-";
  std::string output = "-";
  std::string format;
  std::string spellKey = "SpellId";
  unsigned threads = 1;
  bool quiet = false;
};

struct CheckOptions {
  std::string folder;
  std::string key;
  bool strict = false;
  // Reports of one kind per file beyond this many are only counted; 0 shows
  // them all.
  std::size_t limit = 10;
};

// The folder as the library wants it: it puts the text directly in front of
// each file name, so a missing trailing separator is added.
inline std::string FolderText(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + "/";
}

int RunInfo(const std::string& plugin);
int RunSchema(const std::string& plugin, const std::string& reference,
              bool compact);
int RunGroup(const GroupOptions& options);
int RunEncrypt(const std::string& source, const std::string& destination,
               const std::string& key);
int RunDecrypt(const std::string& source, const std::string& destination,
               const std::string& key);
int RunCheck(const CheckOptions& options);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_COMMANDS_H_
