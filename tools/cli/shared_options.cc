#include "tools/cli/shared_options.h"

#include <cstdint>

namespace orvane::cli {

const char* const kExitCodes =
    "\nExit codes: 0 everything was done; 1 a data problem (unreadable or "
    "unpreparable reference data, input that could not be grouped, a module "
    "that cannot be loaded); 2 a wrong command line, nothing was done.";

void AddPluginOption(CLI::App& command, std::string& plugin) {
  command.add_option("--plugin", plugin,
                     "The module to load (default: "
                     "ProcessorOrvane_1819_x64.so beside orvane, or in the "
                     "installed library folder)");
}

const char* const kAcceptDamagedHelp =
    "Group even when a reference folder is damaged in a way the library "
    "accepts (a file it stops reading before its end, an empty table, a "
    "file that deciphers to no text); without it such a folder is refused "
    "with exit code 1";

void RequireReferences(const std::vector<std::string>& folders,
                       std::size_t fewest, std::size_t most) {
  if (folders.size() < fewest || folders.size() > most) {
    throw CLI::ValidationError(
        "--reference",
        fewest == most ? "give it twice: the old folder, then the new"
                       : "give it once, or twice for the old folder and the "
                         "new");
  }
}

void AddReportOption(CLI::App& command, std::string& report) {
  command.add_option(
      "--report", report,
      "Also write an HTML page of the run's figures, with charts, to this "
      "file: one self-contained page that needs no network");
}

// (Long: one declaration per option, in the order the help lists them.)
void AddInputOptions(CLI::App& command, InputOptions& options,
                     const InputHelp& help) {
  command
      .add_option("--mode", options.mode,
                  "Send spell objects (and CSV spells) as this mode's "
                  "requests")
      ->check(CLI::IsMember({"APC", "NAC"}));
  command.add_option(
      "-i,--input,INPUT", options.input,
      std::string(help.input) +
          ", as an option or the one argument; - for standard input "
          "(default)");
  command
      .add_option("--format", options.format,
                  "jsonl or csv (default: csv for an input named *.csv, "
                  "jsonl otherwise)" +
                      std::string(help.format))
      ->check(CLI::IsMember({"jsonl", "csv"}));
  command.add_option(
      "--spell-key", options.spellKey,
      "CSV: the column whose value identifies the spell, by its name in "
      "the file or the name a --column rule gives it (default: SpellId)");
  command.add_option(
      "--columns", options.columnsFile,
      "CSV: a file of FROM=TO lines naming the header's columns as the "
      "plug-in's fields (DIAG_NN=Diagnosis for a numbered family; an empty "
      "TO leaves a column out); share/orvane/examples/columns/ of the "
      "installation holds the mappings of the common extract layouts, and a "
      "header that does not fit names the one that would");
  command
      .add_option(
          "--column", options.columnRules,
          "CSV: one FROM=TO rule, as in a --columns file; may be repeated, and "
          "wins over the file")
      // One value each time, so that an input named after it stays the
      // input.
      ->allow_extra_args(false);
  command.add_flag(
      "--accept-header-mismatch", options.acceptHeaderMismatch,
      "CSV: group even when a column looks like a field that no column "
      "supplies, or a field the mode requires has no column (both are still "
      "reported, with the rules that mend them); without it such a header "
      "stops the run with exit code 1");
  command.add_flag(
      "--unsorted", options.unsorted,
      "CSV: gather each spell key's rows wherever they are in the input "
      "(spells in order of their first row); the rows wait in a temporary "
      "file and nothing is written until the whole input is read. Without "
      "it a key that comes back after other keys is reported, with exit "
      "code 1");
  command
      .add_option("--extra-items", options.extraItems,
                  "CSV: episode items to ask of the plug-in for each spell "
                  "(\"ExtraEpisodeItems\")" +
                      std::string(help.extraItems) + "; ITEM,ITEM or repeated")
      ->delimiter(',')
      ->allow_extra_args(false);
  command.add_flag(
      "--normalise-codes", options.normaliseCodes,
      "Before sending, trim leading and trailing blanks from the values of "
      "the fields the mode reads (\"Id\" aside) and upper-case those the "
      "schema marks uppercase (Diagnosis, Procedure)" +
          std::string(help.normalisedCount) +
          ". Off by default: the plug-in is sent what it is given" +
          help.mendableCount);
  command.add_option(
      "--max-messages", options.maxMessages,
      "Show at most this many messages about input lines (default 100; 0 "
      "shows all); the rest are counted at the end");
}

void AddGroupingOptions(CLI::App& command, GroupOptions& options,
                        const InputHelp& help) {
  AddPluginOption(command, options.plugin);
  AddInputOptions(command, options, help);
  command.add_option(
      "-o,--output", options.output,
      std::string(help.output) + "; - for standard output (default)");
  command
      .add_option("--threads", options.threads,
                  "Spells grouped at once (default: the number of cores)")
      ->check(CLI::Range(1u, 1024u));
  command
      .add_option("--max-answer-bytes", options.maxAnswerBytes,
                  "The longest answer taken for one line (default 67108864, "
                  "64 MiB); a line with a longer answer is answered {} and "
                  "reported. The module itself answers at most 2147483646 "
                  "bytes.")
      ->check(CLI::Range(uint64_t{256}, uint64_t{2147483646}));
  command.add_flag("--accept-damaged-reference", options.acceptDamagedReference,
                   kAcceptDamagedHelp);
  command.add_flag("-q,--quiet", options.quiet,
                   "No progress and no summary on stderr");
}

}  // namespace orvane::cli
