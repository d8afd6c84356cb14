#ifndef ORVANE_TOOLS_CLI_COMMANDS_H_
#define ORVANE_TOOLS_CLI_COMMANDS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "plugin/json_allocator.h"
#include "tools/io/spell_input.h"

namespace orvane::cli {

// What every subcommand answers the shell.
constexpr int kExitOk = 0;
// Bad or incomplete data: unreadable files, reference data that does not
// prepare, input lines that could not be grouped. Everything else was still
// done.
constexpr int kExitDataProblem = 1;
// The command line itself was wrong; nothing was done.
constexpr int kExitUsage = 2;

// The input options (spell_input.h) and the output's.
struct GroupOptions : InputOptions {
  std::string plugin;
  std::string reference;
  std::string output = "-";
  // Empty: the input's format.
  std::string outputFormat;
  // CSV: input columns (by their names in the file) written after the
  // answer's columns in each output row.
  std::vector<std::string> keep;
  // CSV output: "text" (readable) or "json" (the plug-in's error objects).
  std::string errorFormat = "text";
  unsigned threads = 1;
  bool quiet = false;
  // The longest answer taken from the module for one line; a longer one
  // is refused for that line. Its buffer, its copy and its parse are held
  // at once, per thread.
  uint64_t maxAnswerBytes = uint64_t{64} << 20;
  // Group with reference data that `refdata check` finds damaged.
  bool acceptDamagedReference = false;
  // `orvane compare`: the new reference folder. Every spell is grouped with
  // both folders and the output is the spells whose answers differ.
  std::string newReference;
  // Comparing: where the summary goes ("-": stderr), as "text" or "json".
  std::string summary = "-";
  std::string summaryFormat = "text";
  // An HTML page of the run's figures, written at the end.
  std::string report;
};

struct CheckOptions {
  std::string folder;
  std::string key;
  bool strict = false;
  // Reports of one kind per file beyond this many are only counted; 0 shows
  // them all.
  std::size_t limit = 10;
  // Only the check `group` makes before grouping, said as `group` says it:
  // for hosts (the Python package) that group without the program and must
  // refuse the same folders.
  bool beforeGrouping = false;
};

// The folder as the library wants it: it puts the text directly in front of
// each file name, so a missing trailing separator is added.
inline std::string FolderText(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + "/";
}

int RunInfo(const std::string& plugin);
// What `orvane --version` prints: the tool's version, and when the module
// opens from its default place, the plug-in's name and version.
std::string VersionText(const std::string& toolVersion);
int RunSchema(const std::string& plugin, const std::string& reference,
              bool compact);
// The schema document as `orvane schema` prints it, without the line end:
// the module's own text when `compact`, else `document` (parsed from it)
// indented by two. `orvane serve` answers /v1/schema with the same text.
std::string ShownSchema(const JsonDocument& document, const std::string& schema,
                        bool compact);
int RunGroup(const GroupOptions& options);
int RunEncrypt(const std::string& source, const std::string& destination,
               const std::string& key);
// Refuses, unless `allowBinary`, a file that does not decipher to text.
int RunDecrypt(const std::string& source, const std::string& destination,
               const std::string& key, bool allowBinary);
int RunCheck(const CheckOptions& options);
// tools/serve/serve_command.h holds the options.
struct ServeOptions;
int RunServe(const ServeOptions& options);

// Before grouping, once the module has prepared with the folder: loads it
// as `refdata check` does, listening to the library's own loaders, and when
// that finds errors (a load that ends before the file's end, an empty table,
// a file that deciphers to no text, one that is not whole blocks or is cut
// short) names them on `messages` and returns true: the caller refuses to
// group. Padding after the last line end is no error. A folder none of whose
// files deciphers to text with this tool's key, which the module prepared
// with all the same, is the module's own key's: that is said on `messages`
// as a folder that could not be checked, and the result is false.
bool RefuseDamagedReference(const std::string& folderOption,
                            std::FILE* messages = stderr);

// For a folder that cannot be prepared: when it holds plain reference
// tables in place of enciphered ones, one line that says so with the
// `orvane refdata encrypt` command that fixes it; empty otherwise.
std::string PlainTablesAdvice(const std::string& folderOption);

// Text, tabs and line ends in UTF-8, and nothing else: what a reference file
// deciphers to with the right key.
bool IsPlainText(const std::string& text);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_CLI_COMMANDS_H_
