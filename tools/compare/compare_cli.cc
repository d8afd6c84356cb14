// The command line of `orvane compare`, which groups as `orvane group`
// does, with two reference folders.

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/cli/command_table.h"
#include "tools/cli/commands.h"
#include "tools/cli/shared_options.h"

namespace orvane::cli {
namespace {

// The texts go to the members of InputHelp by position, so one moved or dropped would land under
// the wrong option. Those that start with a comma or semicolon are worded to follow other text.
const InputHelp kCompareHelp = {
    "Spells to compare",
    "; the differences are JSON lines whatever it is",
    ", which the answers compared then hold: DGVP, or ServiceLine for NAC",
    "",
    "",
    "Where the differences go",
};

}  // namespace

// Only registers the options; grouping starts in the callback. `exitCode` is captured by reference
// and has to outlive the parsing.
void AddCompareCommand(CLI::App& command, int& exitCode) {
  // Shared with the callback, because the options write into this object after this function has
  // returned.
  auto options = std::make_shared<GroupOptions>();
  // hardware_concurrency may return 0 when it cannot tell, hence the minimum of one.
  options->threads = std::max(1u, std::thread::hardware_concurrency());
  auto references = std::make_shared<std::vector<std::string>>();
  command.description(
      "Group every spell of the input with two reference folders, the old "
      "and the new, in one pass, and write one JSON line for each spell "
      "whose answer differs: both answers and what differs. A summary of "
      "the changes (spells changed, dominant service lines and programmes "
      "of care old -> new, service lines and errors gained and lost) goes "
      "to stderr.");
  command.footer(
      std::string("\nThe input is read as `orvane group` reads it (JSON "
                  "lines or CSV, --mode, --columns, ...).\n") +
      kExitCodes);
  // Without allow_extra_args(false) a list option would also take the words after its first value.
  command
      .add_option("--reference", *references,
                  "The old folder, then the new: give it twice")
      ->required()
      ->allow_extra_args(false);
  AddGroupingOptions(command, *options, kCompareHelp);
  command.add_option(
      "--summary", options->summary,
      "Where the summary goes: a file, or - for stderr (default)");
  command
      .add_option("--summary-format", options->summaryFormat,
                  "text (default) or json, one document for programs")
      ->check(CLI::IsMember({"text", "json"}));
  AddReportOption(command, options->report);
  // The count is checked before the list is read. The order given decides which folder is old and
  // which is new.
  command.callback([options, references, &exitCode] {
    RequireReferences(*references, 2, 2);
    options->reference = references->at(0);
    options->newReference = references->at(1);
    exitCode = RunGroup(*options);
  });
}

}  // namespace orvane::cli
