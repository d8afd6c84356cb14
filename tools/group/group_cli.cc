// The command line of `orvane group`.

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "tools/cli/command_table.h"
#include "tools/cli/commands.h"
#include "tools/cli/shared_options.h"

namespace orvane::cli {
namespace {

// Filled by position, so the order of the strings must follow InputHelp's fields. Those that begin
// with a semicolon or comma continue a sentence begun elsewhere and need that punctuation kept.
const InputHelp kGroupHelp = {
    "Spells to group",
    "; the output's too, unless --output-format says otherwise",
    "; CSV output writes each in a column of its own after the answer's (for "
    "JSON lines, which ask for their own, only that): DGVP, or ServiceLine "
    "for NAC, whose column is otherwise empty",
    "; the summary counts the values changed",
    ", and the summary says how many invalid values it would mend",
    "Where the answers go",
};

}  // namespace

// The options live in a shared_ptr because CLI11 fills them while parsing, after this function has
// returned; the callback's copy keeps them alive until then. `exitCode` is held by reference, so
// it must outlive the parse.
void AddGroupCommand(CLI::App& command, int& exitCode) {
  auto options = std::make_shared<GroupOptions>();
  // hardware_concurrency may return 0 when the count is unknown; 1 then makes GroupInput work on
  // the calling thread alone.
  options->threads = std::max(1u, std::thread::hardware_concurrency());
  command.description(
      "Prepare the plug-in with a reference folder, group every spell of the "
      "input and write every answer, in input order.");
  command.footer(
      std::string(
          "\nJSON lines: each line is a grouping request; with --mode a line "
          "may also be a spell object alone. One answer line per input line; "
          "a line the plug-in cannot read is answered {} and reported on "
          "stderr with its line number.\n"
          "CSV: one row per episode under a header of field names; "
          "consecutive rows with the same spell key form one spell. Columns "
          "NAME_1, NAME_2, ... (and columns named after a multi-valued field) "
          "become multi-valued items, empty cells left out. The header must "
          "name the mode's fields (see --columns). The output has one row "
          "per episode.\n"
          "Progress goes to stderr when it is a terminal, and a summary at "
          "the end.\n") +
      kExitCodes);
  AddGroupingOptions(command, *options, kGroupHelp);
  command
      .add_option("--reference", options->reference,
                  "The folder of the six enciphered reference files")
      ->required();
  // Left out, the string stays empty and ChooseOutput takes the input's format. The check matters
  // because ChooseOutput reads any other value than "csv" as JSON lines, so "CSV" in capitals
  // would otherwise change the output silently.
  command
      .add_option("--output-format", options->outputFormat,
                  "jsonl or csv for the output alone (default: the input's "
                  "format): CSV spells answered as JSON lines, one a spell, "
                  "or JSON lines as CSV rows, one an episode")
      ->check(CLI::IsMember({"jsonl", "csv"}));
  command
      .add_option("--error-format", options->errorFormat,
                  "CSV output: the Errors and SpellErrors cells as readable "
                  "text (default) or as the JSON arrays of the plug-in's "
                  "error objects, for a program to split")
      ->check(CLI::IsMember({"text", "json"}));
  // Each --keep takes one argument, split at commas; a vector option would otherwise go on to take
  // the arguments after it. --keep A,B --keep C gives A, B, C, which is also the order of the
  // output's columns.
  command
      .add_option("--keep", options->keep,
                  "CSV: input columns (as the file names them) to carry "
                  "into each output row, after the answer's columns; "
                  "COL,COL or repeated")
      ->delimiter(',')
      ->allow_extra_args(false);
  AddReportOption(command, options->report);
  command.callback([options, &exitCode] { exitCode = RunGroup(*options); });
}

}  // namespace orvane::cli
