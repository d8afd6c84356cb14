// The command line of `orvane explain`.

#include <memory>
#include <string>
#include <vector>

#include "tools/cli/command_table.h"
#include "tools/cli/shared_options.h"
#include "tools/explain/explain_command.h"

namespace orvane::cli {
namespace {

// The texts carry no member names, so two swapped ones would still compile and show up only in the
// help.
const InputHelp kExplainHelp = {
    "Spells to explain",
    "",
    ", which the answer shown then holds: DGVP, or ServiceLine for NAC",
    "",
    ", and the end says how many invalid values it would mend",
    "",
};

}  // namespace

// The explaining itself is left to the callback, which stores its result through the reference to
// `exitCode`; that variable has to live until then.
void AddExplainCommand(CLI::App& command, int& exitCode) {
  // CLI11 fills these fields during parsing, when this function has already returned; the
  // callback's copies of both pointers keep the objects alive.
  auto options = std::make_shared<ExplainOptions>();
  auto references = std::make_shared<std::vector<std::string>>();
  command.description(
      "Group each spell of the input (JSON lines or CSV) as the plug-in does "
      "and show why: the checks and their errors, the DGVP choice, every "
      "trigger key, gate, entry and rule row tried, and the dominance "
      "choices.");
  command.footer(
      std::string("\nThe input is read with group's options and code, so "
                  "every line is sent the request group sends for it, and "
                  "the answer shown is byte for byte the plug-in's (what "
                  "group --output-format jsonl writes). This command runs "
                  "the grouping code in-process rather than through the "
                  "module.") +
      kExitCodes);
  // Each --reference takes one value, so a second folder needs the option again and a word after
  // the first is not taken for one.
  command
      .add_option("--reference", *references,
                  "Reference data folder; given twice, the old and the new, "
                  "each spell is explained with both, side by side, and "
                  "the first decision that differs is marked")
      ->required()
      ->allow_extra_args(false);
  AddInputOptions(command, *options, kExplainHelp);
  command.add_flag("--accept-damaged-reference",
                   options->acceptDamagedReference, kAcceptDamagedHelp);
  command.add_flag("--json", options->json,
                   "One JSON document per spell, for tools");
  // One folder or two are accepted. With one, `newReference` stays empty, which RunExplain reads
  // as explaining with a single folder; when it is set, a second processor is prepared and both
  // explanations are shown side by side.
  command.callback([options, references, &exitCode] {
    RequireReferences(*references, 1, 2);
    options->reference = references->at(0);
    if (references->size() == 2) {
      options->newReference = (*references)[1];
    }
    exitCode = RunExplain(*options);
  });
}

}  // namespace orvane::cli
