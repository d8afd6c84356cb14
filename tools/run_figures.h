#ifndef ORVANE_TOOLS_RUN_FIGURES_H_
#define ORVANE_TOOLS_RUN_FIGURES_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvane::cli {

using Counts = std::map<std::string, uint64_t>;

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
};

// What changed between the answers for two reference folders.
struct CompareFigures {
  uint64_t compared = 0;
  uint64_t changed = 0;
  uint64_t episodesChanged = 0;
  // Every spell compared, unchanged ones too: (old, new) and how many.
  std::map<std::pair<std::string, std::string>, uint64_t> serviceLineMoves;
  std::map<std::pair<std::string, std::string>, uint64_t> programmeMoves;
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

struct RunFigures {
  // "group" or "compare".
  std::string command;
  std::string input;
  std::string mode;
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

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_RUN_FIGURES_H_
