#ifndef ORVANE_TOOLS_CLI_SHARED_OPTIONS_H_
#define ORVANE_TOOLS_CLI_SHARED_OPTIONS_H_

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "tools/cli/commands.h"
#include "tools/io/spell_input.h"

namespace orvane::cli {

// The options more than one command takes, declared once so that they read
// alike wherever they appear.

extern const char* const kExitCodes;
extern const char* const kAcceptDamagedHelp;

void AddPluginOption(CLI::App& command, std::string& plugin);

// Each --reference takes one folder, so that a folder is never mistaken for
// the input named after it; how many there may be is checked here.
void RequireReferences(const std::vector<std::string>& folders,
                       std::size_t fewest, std::size_t most);

void AddReportOption(CLI::App& command, std::string& report);

// What the input options' help says where the commands that read spells
// differ: each command gives its own words. Empty texts add nothing.
struct InputHelp {
  // What --input holds: "Spells to group".
  const char* input;
  // After --format's default: what becomes of the output's format.
  const char* format;
  // After --extra-items' "ExtraEpisodeItems": where the items are shown.
  const char* extraItems;
  // After --normalise-codes' fields: what is counted of the change.
  const char* normalisedCount;
  // At the end of --normalise-codes: where the mendable values are counted.
  const char* mendableCount;
  // What -o holds, for the commands that write answers.
  const char* output;
};

// The options that say how the input is read and what each spell is sent
// as: `group`, `compare` and `explain` take the same, so that all send
// every line the same request.
void AddInputOptions(CLI::App& command, InputOptions& options,
                     const InputHelp& help);

// The options of `group` and `compare` besides the input's: both run the
// module over every spell of the input and write what it answers.
void AddGroupingOptions(CLI::App& command, GroupOptions& options,
                        const InputHelp& help);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_CLI_SHARED_OPTIONS_H_
