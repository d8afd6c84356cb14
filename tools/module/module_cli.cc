// The command lines of `orvane info` and `orvane schema`.

#include <memory>
#include <string>

#include "tools/cli/command_table.h"
#include "tools/cli/commands.h"
#include "tools/cli/shared_options.h"

namespace orvane::cli {

void AddInfoCommand(CLI::App& command, int& exitCode) {
  // The options are filled and the callback runs when the command line is parsed, after this
  // function has returned. The shared pointer captured by value keeps the string alive until then,
  // while exitCode is held by reference and must outlive the parse.
  auto plugin = std::make_shared<std::string>();
  command.description("Show the plug-in's Info record, names and versions.");
  command.footer(kExitCodes);
  AddPluginOption(command, *plugin);
  command.callback([plugin, &exitCode] { exitCode = RunInfo(*plugin); });
}

void AddSchemaCommand(CLI::App& command, int& exitCode) {
  struct Options {
    std::string plugin;
    std::string reference;
    bool compact = false;
  };
  auto options = std::make_shared<Options>();
  command.description(
      "Print the plug-in's schema document (its modes and fields). Without "
      "--reference it lists no modes, as an unprepared plug-in does.");
  command.footer(kExitCodes);
  AddPluginOption(command, options->plugin);
  command.add_option("--reference", options->reference,
                     "Prepare the plug-in with this reference folder first");
  command.add_flag("--compact", options->compact,
                   "Print the document as the plug-in writes it, on one line");
  // Capturing the pointer keeps all three fields alive as one object; capturing a reference to the
  // local `options` would dangle once this function returns.
  command.callback([options, &exitCode] {
    exitCode = RunSchema(options->plugin, options->reference, options->compact);
  });
}

}  // namespace orvane::cli
