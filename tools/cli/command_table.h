#ifndef ORVANE_TOOLS_CLI_COMMAND_TABLE_H_
#define ORVANE_TOOLS_CLI_COMMAND_TABLE_H_

#include <CLI/CLI.hpp>

namespace orvane::cli {

// One row of `orvane`'s command table. `Add` gives the subcommand `main`
// made for the row its help, options and run; the run leaves what the
// command answers the shell in `exitCode`. `summary` is its line in the
// list bare `orvane` prints.
struct Command {
  const char* name;
  const char* summary;
  void (*Add)(CLI::App& command, int& exitCode);
};

// Each command's own folder defines its row's `Add`.
void AddInfoCommand(CLI::App& command, int& exitCode);
void AddSchemaCommand(CLI::App& command, int& exitCode);
void AddGroupCommand(CLI::App& command, int& exitCode);
void AddCompareCommand(CLI::App& command, int& exitCode);
void AddExplainCommand(CLI::App& command, int& exitCode);
void AddRefdataCommand(CLI::App& command, int& exitCode);
void AddServeCommand(CLI::App& command, int& exitCode);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_CLI_COMMAND_TABLE_H_
