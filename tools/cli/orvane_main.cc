// orvane: the command-line host of the grouping plug-in, and the tool for
// those who maintain its reference data.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ios>
#include <string>
#include <vector>

#include "tools/cli/command_table.h"
#include "tools/cli/commands.h"
#include "tools/cli/shared_options.h"
#include "tools/io/output_file.h"
#include "tools/io/spelling.h"

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "unknown"
#endif

namespace {

using orvane::cli::Command;
using orvane::cli::DidYouMean;
using orvane::cli::kExitDataProblem;
using orvane::cli::kExitOk;
using orvane::cli::kExitUsage;

// Every command, in the order the help lists them. A command is its folder
// under tools/ and its row here.
constexpr Command kCommands[] = {
    {"info", "Show the plug-in's Info record, names and versions.",
     orvane::cli::AddInfoCommand},
    {"schema", "Print the plug-in's schema document (its modes and fields).",
     orvane::cli::AddSchemaCommand},
    {"group", "Group every spell of the input and write every answer.",
     orvane::cli::AddGroupCommand},
    {"compare",
     "Group with an old and a new reference folder; write what changes.",
     orvane::cli::AddCompareCommand},
    {"explain", "Show why each spell of the input is grouped as it is.",
     orvane::cli::AddExplainCommand},
    {"refdata", "Encipher, decipher and check reference data.",
     orvane::cli::AddRefdataCommand},
    {"serve", "Group spells sent over HTTP; swap reference folders live.",
     orvane::cli::AddServeCommand},
};

// `orvane` alone: what it can do, on stderr, as a wrong command line.
int ListCommands() {
  std::fprintf(stderr, "Usage: orvane COMMAND [OPTIONS]\n\nCommands:\n");
  for (const Command& command : kCommands) {
    std::fprintf(stderr, "  %-9s %s\n", command.name, command.summary);
  }
  std::fprintf(stderr,
               "\nRun \"orvane COMMAND --help\" for a command's options.\n");
  return kExitUsage;
}

// CLI11 checks that a subcommand is given, and that required options are,
// before it looks at names it does not know: "orvane grop" and "--refrence"
// would be told something else is missing. So the names are checked first,
// each against the command it is given to, and a wrong one is named with
// the nearest valid spelling. True when every name is known.
bool NamesAreKnown(const CLI::App& app, int argc, char** argv) {
  const CLI::App* command = &app;
  std::string path = "orvane";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") return true;
    if (argument.size() > 1 && argument[0] == '-') {
      const bool isLong = argument.compare(0, 2, "--") == 0;
      const std::string name = isLong ? argument.substr(0, argument.find('='))
                                      : argument.substr(0, 2);
      const CLI::Option* option = command->get_option_no_throw(name);
      if (option == nullptr) {
        std::vector<std::string> names;
        for (const CLI::Option* known : command->get_options()) {
          for (const std::string& longName : known->get_lnames()) {
            names.push_back("--" + longName);
          }
        }
        std::fprintf(stderr,
                     "%s: unknown option \"%s\"%s\nRun with --help for more "
                     "information.\n",
                     path.c_str(), name.c_str(),
                     DidYouMean(name, names).c_str());
        return false;
      }
      // The value of an option that takes one is not a name.
      if (option->get_type_size() != 0 &&
          argument.find('=') == std::string::npos &&
          (isLong || argument.size() == 2)) {
        ++i;
      }
      continue;
    }
    const std::vector<const CLI::App*> subcommands =
        command->get_subcommands([](const CLI::App*) { return true; });
    if (subcommands.empty()) continue;
    const CLI::App* chosen = nullptr;
    std::vector<std::string> names;
    for (const CLI::App* subcommand : subcommands) {
      names.push_back(subcommand->get_name());
      if (subcommand->check_name(argument)) chosen = subcommand;
    }
    if (chosen == nullptr) {
      std::fprintf(stderr,
                   "%s: unknown command \"%s\"%s\nRun with --help for the "
                   "commands.\n",
                   path.c_str(), argument.c_str(),
                   DidYouMean(argument, names).c_str());
      return false;
    }
    command = chosen;
    path += " " + chosen->get_name();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::cli::InstallInterruptHandling();
  // Standard input is read through std::cin only, and everything is written
  // through C stdio, so the two need not be kept in step.
  std::ios_base::sync_with_stdio(false);
  if (argc <= 1) return ListCommands();
  CLI::App app{
      "orvane: groups hospital spells with the grouping plug-in, and "
      "maintains its reference data.",
      "orvane"};
  app.footer(orvane::cli::kExitCodes);
  app.set_version_flag("--version",
                       [] { return orvane::cli::VersionText(ORVANE_VERSION); });
  app.require_subcommand(1);

  int exitCode = kExitOk;
  for (const Command& command : kCommands) {
    command.Add(*app.add_subcommand(command.name), exitCode);
  }

  if (!NamesAreKnown(app, argc, argv)) return kExitUsage;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return orvane::cli::FinishStandardOutput(app.exit(help));
  } catch (const CLI::CallForAllHelp& help) {
    return orvane::cli::FinishStandardOutput(app.exit(help));
  } catch (const CLI::CallForVersion& version) {
    return orvane::cli::FinishStandardOutput(app.exit(version));
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return kExitUsage;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "orvane: %s\n", failure.what());
    return kExitDataProblem;
  }
  // Every command's output is checked once more as a whole: a full disk
  // or a closed standard output is a failure, not a success.
  return orvane::cli::FinishStandardOutput(exitCode);
}
