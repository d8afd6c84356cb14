// orvane: the command-line host of the grouping plug-in, and the tool for
// those who maintain its reference data.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tools/commands.h"
#include "tools/explain_command.h"
#include "tools/output_file.h"
#include "tools/spelling.h"

#ifndef ORVANE_VERSION
// Stands in when the build does not define the macro, so that --version still has something to
// print.
#define ORVANE_VERSION "unknown"
#endif

namespace {

using orvane::cli::kExitDataProblem;
using orvane::cli::kExitOk;
using orvane::cli::kExitUsage;

constexpr const char* kExitCodes =
    "\nExit codes: 0 everything was done; 1 a data problem (unreadable or "
    "unpreparable reference data, input that could not be grouped, a module "
    "that cannot be loaded); 2 a wrong command line, nothing was done.";

// The option keeps a reference to `plugin` and writes to it during the parse, so the string must
// live at least that long. It keeps its earlier value when --plugin is not given.
void AddPluginOption(CLI::App& command, std::string& plugin) {
  command.add_option("--plugin", plugin,
                     "The module to load (default: "
                     "ProcessorOrvane_1819_x64.so beside orvane, or in the "
                     "installed library folder)");
}

// The key from a file: its bytes, without one line end after them, since
// editors add one.
std::string KeyFromFile(const std::string& path) {
  // Binary mode keeps the bytes as they are in the file, so that the line end handled below is the
  // one really stored there.
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    throw CLI::ValidationError("--key-file", "cannot read " + path);
  }
  std::string key;
  try {
    key.assign(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // A folder opens, and fails only when read.
    throw CLI::ValidationError("--key-file", "cannot read " + path);
  }
  // The order matters: a CRLF ending is taken off from its last byte backwards, so "abc\r\n"
  // becomes "abc". Only one line end goes, so "abc\n\n" keeps its first newline as part of the
  // key. A lone final carriage return is dropped too.
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!key.empty() && key.back() == '\r') key.pop_back();
  // Tested after the line end is removed, so a file holding just a newline is refused like an
  // empty one. The ValidationError is a CLI::ParseError, which main turns into the exit code for a
  // wrong command line.
  if (key.empty()) {
    throw CLI::ValidationError("--key-file", path + " holds no key");
  }
  return key;
}

// Both options write to the same string, and `excludes` refuses a command line that gives both, so
// neither can silently overrule the other. Since neither accepts an empty key, a string that is
// still empty after the parse means that no key was given.
void AddKeyOption(CLI::App& command, std::string& key) {
  CLI::Option* text =
      command
          .add_option("--key", key,
                      "Key the files are enciphered with (default: the key "
                      "this build was configured with). Other users can see "
                      "a command line: --key-file keeps the key out of it")
          ->check([](const std::string& value) {
            // A CLI11 check answers with an error message, and an empty answer means that the
            // value is accepted.
            return value.empty() ? std::string("the key must not be empty")
                                 : std::string();
          });
  command
      .add_option_function<std::string>(
          "--key-file",
          [&key](const std::string& path) { key = KeyFromFile(path); },
          "Read the key from FILE (its bytes, without a final line end)")
      ->excludes(text);
}

std::string Suggestion(const std::string& word,
                       const std::vector<std::string>& candidates) {
  const std::string nearest = orvane::cli::NearestSpelling(word, candidates);
  return nearest.empty() ? std::string()
                         : " (did you mean \"" + nearest + "\"?)";
}

// CLI11 checks that a subcommand is given, and that required options are,
// before it looks at names it does not know: "orvane grop" and "--refrence"
// would be told something else is missing. So the names are checked first,
// each against the command it is given to, and a wrong one is named with
// the nearest valid spelling. True when every name is known.
bool NamesAreKnown(const CLI::App& app, int argc, char** argv) {
  // The command whose names are valid at this point. It starts at the program itself and moves
  // down one level with each subcommand found, while `path` grows alongside it for the messages.
  const CLI::App* command = &app;
  std::string path = "orvane";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // After a bare "--" the rest are plain arguments, whatever they begin with, so there are no
    // more names to check.
    if (argument == "--") return true;
    // A single "-" is not an option but the usual word for standard input or output, so it falls
    // through to the arguments below.
    if (argument.size() > 1 && argument[0] == '-') {
      const bool isLong = argument.compare(0, 2, "--") == 0;
      // Only the name is looked up, without a value attached to it: "--mode=APC" gives "--mode"
      // and "-ofile" gives "-o". When there is no '=', find returns npos and substr takes the
      // whole argument.
      const std::string name = isLong ? argument.substr(0, argument.find('='))
                                      : argument.substr(0, 2);
      const CLI::Option* option = command->get_option_no_throw(name);
      if (option == nullptr) {
        std::vector<std::string> names;
        // CLI11 keeps long names without their dashes. They are put back so that the suggestion
        // compares like with like and can be typed as shown. For "--refrence" the nearest is then
        // "--reference", one edit away.
        for (const CLI::Option* known : command->get_options()) {
          for (const std::string& longName : known->get_lnames()) {
            names.push_back("--" + longName);
          }
        }
        std::fprintf(stderr,
                     "%s: unknown option \"%s\"%s\nRun with --help for more "
                     "information.\n",
                     path.c_str(), name.c_str(),
                     Suggestion(name, names).c_str());
        return false;
      }
      // The value of an option that takes one is not a name.
      if (option->get_type_size() != 0 &&
          argument.find('=') == std::string::npos &&
          (isLong || argument.size() == 2)) {
        // Steps over the next argument, which is this option's value: in "--mode APC" the word APC
        // must not be tested as a command. Flags have type size 0 and take nothing, and
        // "--mode=APC" and "-ofile" already carry their value, so for these the next argument is
        // checked as usual.
        ++i;
      }
      continue;
    }
    // With a filter, CLI11 goes through the subcommands that were defined; without one it returns
    // those already parsed, and at this point nothing has been parsed yet.
    const std::vector<const CLI::App*> subcommands =
        command->get_subcommands([](const CLI::App*) { return true; });
    // A command without subcommands takes plain arguments, such as an input file or a folder, and
    // those are not names to check.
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
                   Suggestion(argument, names).c_str());
      return false;
    }
    // From here on, options are looked up on the subcommand, so an option of the program itself is
    // unknown after it. "orvane refdata chek" is reported with the path "orvane refdata" and the
    // suggestion "check".
    command = chosen;
    path += " " + chosen->get_name();
  }
  return true;
}

constexpr const char* kAcceptDamagedHelp =
    "Group even when a reference folder is damaged in a way the library "
    "accepts (a file it stops reading before its end, an empty table, a "
    "file that deciphers to no text); without it such a folder is refused "
    "with exit code 1";

// Each --reference takes one folder, so that a folder is never mistaken for
// the input named after it; how many there may be is checked here.
void RequireReferences(const std::vector<std::string>& folders,
                       std::size_t fewest, std::size_t most) {
  // `compare` calls this with 2 and 2, `explain` with 1 and 2. It runs inside their callbacks,
  // before any folder is used, and the exception leaves through app.parse, so a wrong count ends
  // as a wrong command line with nothing done.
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

// The commands that read spells. Their shared options are written once, and
// each help says what the command makes of the spells where that differs.
enum class SpellCommand { Group, Compare, Explain };

// Chooses the wording for one command. The switch has no default, so a compiler that warns about
// unhandled enum values can point here when a command is added. Explain leaves the switch and
// reaches the last return, which also gives the function a result on every path.
std::string Pick(SpellCommand which, const char* group, const char* compare,
                 const char* explain) {
  switch (which) {
    case SpellCommand::Group:
      return group;
    case SpellCommand::Compare:
      return compare;
    case SpellCommand::Explain:
      break;
  }
  return explain;
}

// The options that say how the input is read and what each spell is sent
// as: `group`, `compare` and `explain` take the same, so that all send
// every line the same request.
// (Long: one declaration per option, in the order the help lists them.)
void AddInputOptions(CLI::App& command, orvane::cli::InputOptions& options,
                     SpellCommand which) {
  // Nothing in this function sets a default: a field keeps what the options object held before the
  // parse. The defaults named in the help texts are therefore kept elsewhere and have to be
  // changed together with them.
  command
      .add_option("--mode", options.mode,
                  "Send spell objects (and CSV spells) as this mode's "
                  "requests")
      ->check(CLI::IsMember({"APC", "NAC"}));
  // The name without dashes makes the same option positional as well, so "orvane group spells.csv"
  // and "orvane group -i spells.csv" fill the same field.
  command.add_option(
      "-i,--input,INPUT", options.input,
      Pick(which, "Spells to group", "Spells to compare", "Spells to explain") +
          ", as an option or the one argument; - for standard input "
          "(default)");
  command
      .add_option(
          "--format", options.format,
          "jsonl or csv (default: csv for an input named *.csv, "
          "jsonl otherwise)" +
              Pick(which,
                   "; the output's too, unless --output-format says "
                   "otherwise",
                   "; the differences are JSON lines whatever it is", ""))
      ->check(CLI::IsMember({"jsonl", "csv"}));
  command.add_option(
      "--spell-key", options.spellKey,
      "CSV: the column whose value identifies the spell, by its name in "
      "the file or the name a --column rule gives it (default: SpellId)");
  command.add_option(
      "--columns", options.columnsFile,
      "CSV: a file of FROM=TO lines naming the header's columns as the "
      "plug-in's fields (DIAG_NN=Diagnosis for a numbered family; an empty "
      "TO leaves a column out); examples/columns/ holds the mappings of the "
      "common extract layouts, and a header that does not fit names the one "
      "that would");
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
  // The delimiter splits "DGVP,ServiceLine" into two items. Without extra arguments each
  // --extra-items takes just the one word after it, so an input file named next is not swallowed
  // as another item.
  command
      .add_option("--extra-items", options.extraItems,
                  "CSV: episode items to ask of the plug-in for each spell "
                  "(\"ExtraEpisodeItems\")" +
                      Pick(which,
                           "; CSV output writes each in a column of its own "
                           "after the answer's (for JSON lines, which ask for "
                           "their own, only that): DGVP, or ServiceLine for "
                           "NAC, whose column is otherwise empty",
                           ", which the answers compared then hold: DGVP, or "
                           "ServiceLine for NAC",
                           ", which the answer shown then holds: DGVP, or "
                           "ServiceLine for NAC") +
                      "; ITEM,ITEM or repeated")
      ->delimiter(',')
      ->allow_extra_args(false);
  command.add_flag(
      "--normalise-codes", options.normaliseCodes,
      "Before sending, trim leading and trailing blanks from the values of "
      "the fields the mode reads (\"Id\" aside) and upper-case those the "
      "schema marks uppercase (Diagnosis, Procedure)" +
          Pick(which, "; the summary counts the values changed", "", "") +
          ". Off by default: the plug-in is sent what it is given" +
          Pick(which,
               ", and the summary says how many invalid values it would "
               "mend",
               "", ", and the end says how many invalid values it would mend"));
  command.add_option(
      "--max-messages", options.maxMessages,
      "Show at most this many messages about input lines (default 100; 0 "
      "shows all); the rest are counted at the end");
}

// The options of `group` and `compare` besides the input's: both run the
// module over every spell of the input and write what it answers.
void AddGroupingOptions(CLI::App& command, orvane::cli::GroupOptions& options,
                        SpellCommand which) {
  // Shared options are declared before those that main adds itself, which sets their place in the
  // help. The same object goes on to AddInputOptions as its InputOptions part, so input settings
  // and grouping settings travel together to RunGroup.
  AddPluginOption(command, options.plugin);
  AddInputOptions(command, options, which);
  // The text for Explain is empty because this function is called for `group` and `compare` only.
  command.add_option(
      "-o,--output", options.output,
      Pick(which, "Where the answers go", "Where the differences go", "") +
          "; - for standard output (default)");
  // A value of 0 is refused rather than read as "choose for me"; leaving the option out is the way
  // to get the default that main works out.
  command
      .add_option("--threads", options.threads,
                  "Spells grouped at once (default: the number of cores)")
      ->check(CLI::Range(1u, 1024u));
  // The limits are given as uint64_t so that the range is checked in 64 bits. Both ends are
  // included: 256 is accepted and 255 is a wrong command line.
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

}  // namespace

int main(int argc, char** argv) {
  orvane::cli::InstallInterruptHandling();
  // Standard input is read through std::cin only, and everything is written
  // through C stdio, so the two need not be kept in step.
  std::ios_base::sync_with_stdio(false);
  CLI::App app{
      "orvane: groups hospital spells with the grouping plug-in, and "
      "maintains its reference data.",
      "orvane"};
  app.footer(kExitCodes);
  app.set_version_flag("--version", ORVANE_VERSION);
  // Exactly one subcommand must be given, so at most one command callback sets the exit code in a
  // run.
  app.require_subcommand(1);

  // Each command's callback stores its result here, and main returns it after the parse. The
  // variables declared below are bound to options and captured by reference, so they have to stay
  // in main's scope until app.parse is done.
  int exitCode = kExitOk;

  std::string infoPlugin;
  CLI::App* info = app.add_subcommand(
      "info", "Show the plug-in's Info record, names and versions.");
  info->footer(kExitCodes);
  AddPluginOption(*info, infoPlugin);
  // Callbacks run inside app.parse, once the options have been read and checked, so the whole
  // command is carried out there and not after it.
  info->callback([&] { exitCode = orvane::cli::RunInfo(infoPlugin); });

  std::string schemaPlugin;
  std::string schemaReference;
  bool compact = false;
  CLI::App* schema = app.add_subcommand(
      "schema",
      "Print the plug-in's schema document (its modes and fields). Without "
      "--reference it lists no modes, as an unprepared plug-in does.");
  schema->footer(kExitCodes);
  AddPluginOption(*schema, schemaPlugin);
  schema->add_option("--reference", schemaReference,
                     "Prepare the plug-in with this reference folder first");
  schema->add_flag("--compact", compact,
                   "Print the document as the plug-in writes it, on one line");
  schema->callback([&] {
    exitCode = orvane::cli::RunSchema(schemaPlugin, schemaReference, compact);
  });

  orvane::cli::GroupOptions group;
  // hardware_concurrency may return 0 when the number is not known, and max turns that into one
  // thread. This is set before the parse, so --threads replaces it.
  group.threads = std::max(1u, std::thread::hardware_concurrency());
  CLI::App* groupCommand = app.add_subcommand(
      "group",
      "Prepare the plug-in with a reference folder, group every spell of the "
      "input and write every answer, in input order.");
  groupCommand->footer(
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
  AddGroupingOptions(*groupCommand, group, SpellCommand::Group);
  groupCommand
      ->add_option("--reference", group.reference,
                   "The folder of the six enciphered reference files")
      ->required();
  groupCommand
      ->add_option("--output-format", group.outputFormat,
                   "jsonl or csv for the output alone (default: the input's "
                   "format): CSV spells answered as JSON lines, one a spell, "
                   "or JSON lines as CSV rows, one an episode")
      ->check(CLI::IsMember({"jsonl", "csv"}));
  groupCommand
      ->add_option("--error-format", group.errorFormat,
                   "CSV output: the Errors and SpellErrors cells as readable "
                   "text (default) or as the JSON arrays of the plug-in's "
                   "error objects, for a program to split")
      ->check(CLI::IsMember({"text", "json"}));
  // As with --extra-items, "A,B" gives two columns, and each --keep takes one word so that it
  // cannot absorb the input named after it.
  groupCommand
      ->add_option("--keep", group.keep,
                   "CSV: input columns (as the file names them) to carry "
                   "into each output row, after the answer's columns; "
                   "COL,COL or repeated")
      ->delimiter(',')
      ->allow_extra_args(false);
  AddReportOption(*groupCommand, group.report);
  groupCommand->callback([&] { exitCode = orvane::cli::RunGroup(group); });

  orvane::cli::GroupOptions compare;
  // Copied while the options are being set up, before anything is parsed, so this is the computed
  // default and not a --threads value given to `group`.
  compare.threads = group.threads;
  std::vector<std::string> compareReferences;
  CLI::App* compareCommand = app.add_subcommand(
      "compare",
      "Group every spell of the input with two reference folders, the old "
      "and the new, in one pass, and write one JSON line for each spell "
      "whose answer differs: both answers and what differs. A summary of "
      "the changes (spells changed, dominant service lines and programmes "
      "of care old -> new, service lines and errors gained and lost) goes "
      "to stderr.");
  compareCommand->footer(
      std::string("\nThe input is read as `orvane group` reads it (JSON "
                  "lines or CSV, --mode, --columns, ...).\n") +
      kExitCodes);
  // `required` asks for at least one folder, and each occurrence adds one to the list. That there
  // are exactly two is settled in the callback below.
  compareCommand
      ->add_option("--reference", compareReferences,
                   "The old folder, then the new: give it twice")
      ->required()
      ->allow_extra_args(false);
  AddGroupingOptions(*compareCommand, compare, SpellCommand::Compare);
  compareCommand->add_option(
      "--summary", compare.summary,
      "Where the summary goes: a file, or - for stderr (default)");
  compareCommand
      ->add_option("--summary-format", compare.summaryFormat,
                   "text (default) or json, one document for programs")
      ->check(CLI::IsMember({"text", "json"}));
  AddReportOption(*compareCommand, compare.report);
  compareCommand->callback([&] {
    // The count is checked first, so both at() calls below have an element to read. Order carries
    // the meaning: the first folder is the old one, the second the new.
    RequireReferences(compareReferences, 2, 2);
    compare.reference = compareReferences.at(0);
    compare.newReference = compareReferences.at(1);
    // The same RunGroup serves `group` and `compare`. What this callback adds is the second folder
    // in newReference, which no option of `group` fills.
    exitCode = orvane::cli::RunGroup(compare);
  });

  orvane::cli::ExplainOptions explain;
  CLI::App* explainCommand = app.add_subcommand(
      "explain",
      "Group each spell of the input (JSON lines or CSV) as the plug-in does "
      "and show why: the checks and their errors, the DGVP choice, every "
      "trigger key, gate, entry and rule row tried, and the dominance "
      "choices.");
  explainCommand->footer(
      std::string("\nThe input is read with group's options and code, so "
                  "every line is sent the request group sends for it, and "
                  "the answer shown is byte for byte the plug-in's (what "
                  "group --output-format jsonl writes). This command runs "
                  "the grouping code in-process rather than through the "
                  "module.") +
      kExitCodes);
  std::vector<std::string> explainReferences;
  explainCommand
      ->add_option("--reference", explainReferences,
                   "Reference data folder; given twice, the old and the new, "
                   "each spell is explained with both, side by side, and "
                   "the first decision that differs is marked")
      ->required()
      ->allow_extra_args(false);
  // Uses the same function as `group` and `compare`, so the three commands cannot drift apart in
  // how their input options are named or checked. Grouping options such as --threads and --output
  // are not added here.
  AddInputOptions(*explainCommand, explain, SpellCommand::Explain);
  explainCommand->add_flag("--accept-damaged-reference",
                           explain.acceptDamagedReference, kAcceptDamagedHelp);
  explainCommand->add_flag("--json", explain.json,
                           "One JSON document per spell, for tools");
  explainCommand->callback([&] {
    RequireReferences(explainReferences, 1, 2);
    explain.reference = explainReferences.at(0);
    // With one folder newReference keeps its initial value and each spell is explained once; with
    // two, the second folder is the new one.
    if (explainReferences.size() == 2) {
      explain.newReference = explainReferences[1];
    }
    exitCode = orvane::cli::RunExplain(explain);
  });

  CLI::App* refdata = app.add_subcommand(
      "refdata", "Encipher, decipher and check reference data.");
  refdata->footer(kExitCodes);
  // `refdata` does nothing by itself and has no callback, so it needs one of its own subcommands
  // just as the program does.
  refdata->require_subcommand(1);

  struct CipherArguments {
    std::string source;
    std::string destination;
    std::string key;
  };
  // One object for each command, because both sets of options are registered in the same run and
  // must not write to the same strings.
  CipherArguments encrypt;
  CipherArguments decrypt;
  const char* cipherHelp[2] = {
      "Encipher plain reference files. SRC and DEST are folders (the six "
      "NAME.csv files of SRC become DEST/NAME.csv.enc) or single files. The "
      "text is padded to whole 8-byte blocks with '\"' characters, which the "
      "library's reader drops.",
      "Decipher reference files, the way encrypt enciphers them: SRC and "
      "DEST are folders (SRC/NAME.csv.enc become DEST/NAME.csv) or single "
      "files. Trailing '\"' characters, the padding, are removed; the reader "
      "ignores them, and a file that ended with a newline comes back "
      "byte for byte."};
  // The three arrays go together by index: 0 is encrypt and 1 is decrypt in the help texts, the
  // arguments and the names. Swapping entries in just one of them would bind a command to the
  // other's help or strings.
  CipherArguments* arguments[2] = {&encrypt, &decrypt};
  const char* names[2] = {"encrypt", "decrypt"};
  for (int i = 0; i < 2; ++i) {
    CLI::App* command = refdata->add_subcommand(names[i], cipherHelp[i]);
    command->footer(kExitCodes);
    // The option refers to the field in `encrypt` or `decrypt`, not to the loop's variables, so it
    // stays valid after the loop ends.
    command->add_option("SRC", arguments[i]->source, "Source folder or file")
        ->required();
    command
        ->add_option("DEST", arguments[i]->destination,
                     "Destination folder or file; - writes a single file to "
                     "standard output")
        ->required();
    AddKeyOption(*command, arguments[i]->key);
  }
  // Callbacks are attached outside the loop because the two commands call different functions. The
  // name must match the entry in `names`, since get_subcommand throws when it finds none.
  refdata->get_subcommand("encrypt")->callback([&] {
    exitCode = orvane::cli::RunEncrypt(encrypt.source, encrypt.destination,
                                       encrypt.key);
  });
  // Declared outside the loop because this flag belongs to `decrypt` alone; `encrypt` refuses it
  // as an unknown option.
  bool allowBinary = false;
  refdata->get_subcommand("decrypt")->add_flag(
      "--allow-binary", allowBinary,
      "Write what deciphers even when it is not text (without it such a "
      "file, plain or enciphered with another key, is refused)");
  refdata->get_subcommand("decrypt")->callback([&] {
    exitCode = orvane::cli::RunDecrypt(decrypt.source, decrypt.destination,
                                       decrypt.key, allowBinary);
  });

  orvane::cli::CheckOptions check;
  CLI::App* checkCommand = refdata->add_subcommand(
      "check",
      "Read a reference folder the way the library does and report, with "
      "file and record number, every problem: missing files, records whose "
      "field count ends a load early, carriage-return line ends, unknown "
      "rule types, missing lists and rule ids, numbers that do not parse, "
      "and the lists and categories the modes need. Errors make preparation "
      "fail; warnings lose or change data; notes are harmless.");
  // Has its own text instead of kExitCodes, because here 1 can also mean that there were warnings
  // under --strict. A change to the shared exit codes has to be repeated here.
  checkCommand->footer(
      "\nExit codes: 0 the library prepares with the folder (and, with "
      "--strict, no warnings); 1 preparation would fail, or warnings with "
      "--strict; 2 a wrong command line.");
  checkCommand->add_option("DIR", check.folder, "The reference folder")
      ->required();
  AddKeyOption(*checkCommand, check.key);
  checkCommand->add_flag("--strict", check.strict,
                         "Fail on warnings as well as on errors");
  checkCommand->add_option(
      "--limit", check.limit,
      "Show at most this many problems of one kind per file (default 10; 0 "
      "shows all)");
  checkCommand->callback([&] { exitCode = orvane::cli::RunCheck(check); });

  // Must come after all commands and options are defined, since it looks names up in `app`, and
  // before app.parse, which would run the command. Returning here means that no callback has run.
  if (!NamesAreKnown(app, argc, argv)) return kExitUsage;
  try {
    // The help and version exceptions derive from ParseError, so their handlers must come first;
    // otherwise asking for help would return the usage code. For them app.exit prints the text to
    // standard output and returns 0, and FinishStandardOutput then has the last word on the exit
    // code.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return orvane::cli::FinishStandardOutput(app.exit(help));
  } catch (const CLI::CallForAllHelp& help) {
    return orvane::cli::FinishStandardOutput(app.exit(help));
  } catch (const CLI::CallForVersion& version) {
    return orvane::cli::FinishStandardOutput(app.exit(version));
  } catch (const CLI::ParseError& error) {
    // app.exit prints the message and returns a number from CLI11's own range. That number is
    // dropped, so that wrong command lines, including errors thrown in callbacks such as a wrong
    // count of --reference, give the documented code 2.
    app.exit(error);
    return kExitUsage;
  } catch (const std::exception& failure) {
    // Reached by exceptions that are not about the command line, such as std::bad_alloc thrown
    // while a command runs. ParseError is a std::exception too, so this handler has to stay last.
    std::fprintf(stderr, "orvane: %s\n", failure.what());
    return kExitDataProblem;
  }
  // Every command's output is checked once more as a whole: a full disk
  // or a closed standard output is a failure, not a success.
  return orvane::cli::FinishStandardOutput(exitCode);
}
