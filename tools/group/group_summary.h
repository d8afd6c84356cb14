#ifndef ORVANE_TOOLS_GROUP_GROUP_SUMMARY_H_
#define ORVANE_TOOLS_GROUP_GROUP_SUMMARY_H_

// What a run of `group` or `compare` counts, and where it says so.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/commands.h"
#include "tools/group/group_job.h"
#include "tools/io/run_figures.h"
#include "tools/io/shown_text.h"

namespace orvane::cli::grouping {

class Summary {
 public:
  // Comparing: figures for both folders and what changed between them.
  explicit Summary(bool comparing) : sides(comparing ? 2 : 1) {}

  void Add(const SpellJob& job) {
    for (GroupFigures& side : sides) {
      ++side.spells;
      side.episodes += job.episodesRead;
      if (job.problem) ++side.problems;
    }
    for (const auto& [field, count] : job.normalised) {
      normalised[field] += count;
      normalisedValues += count;
    }
    if (sides.size() == 1) {
      Count(job.facts, sides[0]);
      for (const std::string& key : job.normalisable) {
        ++sides[0].normalisable[key];
      }
      return;
    }
    ++compare.compared;
    if (!job.change.changed) {
      // Most spells keep their answer: its facts are counted once, and
      // added to both folders' figures at the end.
      Count(job.facts, unchanged);
      if (!job.facts.answered) ++unansweredUnchanged;
      return;
    }
    Count(job.facts, sides[0]);
    Count(job.newFacts, sides[1]);
    ++compare.changed;
    compare.episodesChanged += job.change.episodesChanged;
    ++compare.serviceLineMoves[{job.facts.dominantServiceLine,
                                job.newFacts.dominantServiceLine}];
    ++compare
          .programmeMoves[{job.facts.dominantNpoc, job.newFacts.dominantNpoc}];
    for (const auto& [list, counts] :
         {std::pair{&job.change.serviceLinesGained,
                    &compare.serviceLinesGained},
          std::pair{&job.change.serviceLinesLost, &compare.serviceLinesLost},
          std::pair{&job.change.errorsGained, &compare.errorsGained},
          std::pair{&job.change.errorsLost, &compare.errorsLost}}) {
      for (const std::string& key : *list) ++(*counts)[key];
    }
  }

  uint64_t problems() const { return sides[0].problems; }

  void Print() const {
    const GroupFigures& figures = sides[0];
    if (!stopped.empty()) {
      std::fprintf(stderr,
                   "orvane: partial: %s; the figures below count only what "
                   "was read before the run stopped\n",
                   ShownText(stopped).c_str());
    }
    std::fprintf(stderr,
                 "orvane: %llu spells and %llu episodes read, %llu answered, "
                 "%llu with problems (reported above)\n",
                 Shown(figures.spells), Shown(figures.episodes),
                 Shown(figures.answers), Shown(figures.problems));
    PrintCounts("episodes with errors, by field and message",
                figures.episodesWithErrors, figures.episodeErrors);
    uint64_t spellsWithErrors = 0;
    for (const auto& [key, count] : figures.spellErrors) {
      spellsWithErrors += count;
    }
    if (!figures.spellErrors.empty()) {
      PrintCounts("spell errors, by field and message", spellsWithErrors,
                  figures.spellErrors);
    }
    PrintCounts("answers per dominant service line", figures.answers,
                figures.dominant);
    if (normalising) {
      PrintCounts("values normalised (--normalise-codes), by field",
                  normalisedValues, normalised);
    }
    PrintNormalisable(figures);
  }

  // What --normalise-codes would have mended, said of every invalid field
  // that it would.
  static void PrintNormalisable(const GroupFigures& figures) {
    for (const auto& [key, count] : Largest(figures.normalisable)) {
      auto total = figures.episodeErrors.find(key);
      const std::string line = NormalisableLine(
          key, total != figures.episodeErrors.end() ? total->second : count,
          count);
      if (!line.empty()) std::fprintf(stderr, "orvane: %s\n", line.c_str());
    }
  }

  // The run's figures, for a comparison's summary and for the report.
  RunFigures Figures() const {
    RunFigures figures;
    figures.stopped = stopped;
    figures.groups = sides;
    figures.compare = compare;
    if (sides.size() == 1) return figures;
    for (GroupFigures& side : figures.groups) {
      side.answers += unchanged.answers;
      side.episodesWithErrors += unchanged.episodesWithErrors;
      side.unassignedWithErrors += unchanged.unassignedWithErrors;
      for (const auto& [counts, into] :
           {std::pair{&unchanged.episodeErrors, &side.episodeErrors},
            std::pair{&unchanged.spellErrors, &side.spellErrors},
            std::pair{&unchanged.dominant, &side.dominant},
            std::pair{&unchanged.programmes, &side.programmes}}) {
        for (const auto& [key, count] : *counts) (*into)[key] += count;
      }
    }
    // An unchanged spell stays where it was; one not answered has neither
    // a service line nor a programme.
    for (const auto& [stays, moves] :
         {std::pair{&unchanged.dominant, &figures.compare.serviceLineMoves},
          std::pair{&unchanged.programmes, &figures.compare.programmeMoves}}) {
      for (const auto& [key, count] : *stays) (*moves)[{key, key}] += count;
      if (unansweredUnchanged > 0) {
        (*moves)[{std::string(), std::string()}] += unansweredUnchanged;
      }
    }
    return figures;
  }

  bool normalising = false;
  // When the run began, for the report.
  std::string runDate;
  // Why the run stopped before the input's end; empty when it did not.
  std::string stopped;

 private:
  static unsigned long long Shown(uint64_t value) {
    return static_cast<unsigned long long>(value);
  }

  static void Count(const AnswerFacts& facts, GroupFigures& side) {
    if (!facts.answered) return;
    ++side.answers;
    side.episodesWithErrors += facts.episodesWithErrors;
    for (const std::string& key : facts.episodeErrors) {
      ++side.episodeErrors[key];
    }
    for (const std::string& key : facts.spellErrors) ++side.spellErrors[key];
    ++side.dominant[facts.dominantServiceLine];
    ++side.programmes[facts.dominantNpoc];
    if (facts.dominantServiceLine.empty() &&
        (facts.episodesWithErrors != 0 || !facts.spellErrors.empty())) {
      ++side.unassignedWithErrors;
    }
  }

  static void PrintCounts(const char* title, uint64_t total,
                          const Counts& counts) {
    std::fprintf(stderr, "orvane: %s: %llu\n", title, Shown(total));
    for (const auto& [key, count] : Largest(counts)) {
      std::fprintf(stderr, "  %8llu  %s\n", Shown(count),
                   key.empty() ? "(none)" : ShownText(key).c_str());
    }
  }

  std::vector<GroupFigures> sides;
  CompareFigures compare;
  // Comparing: the facts of the spells whose answer did not change, once
  // for both folders, and how many of them the plug-in did not answer.
  GroupFigures unchanged;
  uint64_t unansweredUnchanged = 0;
  uint64_t normalisedValues = 0;
  Counts normalised;
};

// A comparison's summary, to --summary ("-": stderr) in its format. False
// after saying why it could not be written.
bool WriteSummary(const GroupOptions& options, const RunFigures& figures);

// The HTML report of the run's figures, to `path`. False after saying why
// it could not be written.
bool WriteReport(const std::string& path, const RunFigures& figures);

}  // namespace orvane::cli::grouping

#endif  // ORVANE_TOOLS_GROUP_GROUP_SUMMARY_H_
