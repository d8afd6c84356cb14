#ifndef ORVANE_TOOLS_IO_RUN_FIGURES_H_
#define ORVANE_TOOLS_IO_RUN_FIGURES_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvane::host {
class PluginModule;
}

namespace orvane::cli {

struct GroupOptions;

using Counts = std::map<std::string, uint64_t>;
// Spells by their (old, new) value.
using Moves = std::map<std::pair<std::string, std::string>, uint64_t>;

// What one grouping of a file came to, as the summary and the report show it.
struct GroupFigures {
  uint64_t spells = 0;
  uint64_t episodes = 0;
  uint64_t answers = 0;
  uint64_t problems = 0;
  uint64_t episodesWithErrors = 0;
  // "Field: Message", counted once per episode (or spell) that has it.
  Counts episodeErrors;
  Counts spellErrors;
  // With the run made without --normalise-codes: of the errors counted in
  // episodeErrors, how many would not occur with it, by the same key.
  Counts normalisable;
  // The spell's dominant service line and programme of care; the first
  // episode's for a mode that writes none for the spell.
  Counts dominant;
  Counts programmes;
  // Answered spells without a dominant service line that have an error on
  // the spell or on one of its episodes.
  uint64_t unassignedWithErrors = 0;
};

// What changed between the answers for two reference folders.
struct CompareFigures {
  uint64_t compared = 0;
  uint64_t changed = 0;
  uint64_t episodesChanged = 0;
  // Every spell compared, unchanged ones too: (old, new) and how many.
  Moves serviceLineMoves;
  Moves programmeMoves;
  // Per episode: the service lines it has with the new folder and not with
  // the old (gained), and the other way round (lost).
  Counts serviceLinesGained;
  Counts serviceLinesLost;
  // "Field: Message" of the errors an episode or spell gained or lost.
  Counts errorsGained;
  Counts errorsLost;
};

struct ReferenceVersion {
  std::string folder;
  std::string fingerprint;
};

// The module as its exports describe it.
struct ModuleVersion {
  std::string path;
  // Info's plug-in name, and the versions of CS_VersionMjr and
  // CS_VersionMnr; `infoVersion` is Info's own "MAJOR.MINOR" when it
  // differs from theirs, else empty.
  std::string name;
  int versionMjr = 0;
  int versionMnr = 0;
  std::string infoVersion;
};

// An option of the command line that changes what is answered, as given:
// "--column" and "DIAG_NN=Diagnosis", or a flag with an empty value.
struct AnswerOption {
  std::string name;
  std::string value;
};

struct RunFigures {
  // "group" or "compare".
  std::string command;
  // Why the run stopped before the input's end (the input could not be
  // read, the output could not be written), and which lines it answered:
  // the figures are then partial. Empty for a run that read everything.
  std::string stopped;
  std::string input;
  std::string mode;
  // When the run began, in UTC: "2027-01-03T04:05:06Z" (see RunDate).
  std::string runDate;
  std::string toolVersion;
  ModuleVersion module;
  // In the order of AnswerOptions.
  std::vector<AnswerOption> options;
  // One for group; the old and the new folder for compare.
  std::vector<ReferenceVersion> references;
  // One per reference folder, in the same order.
  std::vector<GroupFigures> groups;
  CompareFigures compare;
};

// The counts from the largest down, ties in name order.
std::vector<std::pair<std::string, uint64_t>> Largest(const Counts& counts);

// The summary of a comparison, as readable lines with the "orvane: " prefix
// or as one JSON document.
void PrintCompareSummary(const RunFigures& figures, bool json, std::FILE* out);

// The self-contained HTML page of a run's figures.
std::string ReportPage(const RunFigures& figures);

// The date a report is given: the time in SOURCE_DATE_EPOCH (whole seconds
// since 1970, UTC) when it is set, so that a run made again writes the same
// page byte for byte, else the clock's. A SOURCE_DATE_EPOCH that is not
// such a number is said on `messages` and the clock's time is taken.
std::string RunDate(std::FILE* messages);

// The options of `options` that change what is answered (not --threads or
// where the output goes), in the order the help lists them; the mode, the
// reference folders and the module are shown apart.
std::vector<AnswerOption> AnswerOptions(const GroupOptions& options);

// The module's name and versions, read through its exports.
ModuleVersion DescribeModule(const host::PluginModule& module);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_RUN_FIGURES_H_
