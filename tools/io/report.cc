// The HTML report of `group` and `compare`: one page with everything inline
// (styles and SVG charts), so that it can be mailed, archived and opened
// without a network, and read without the command line that made it.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <set>
#include <string_view>

#include "host/plugin_module.h"
#include "tools/cli/commands.h"
#include "tools/io/report_charts.h"
#include "tools/io/report_text.h"
#include "tools/io/run_figures.h"

namespace orvane::cli {
namespace {

using report::BarChart;
using report::Bars;
using report::BarScale;
using report::CountAndShare;
using report::Counted;
using report::Drawn;
using report::DrawnMove;
using report::Escaped;
using report::HeatMap;
using report::Isolated;
using report::Label;
using report::Number;
using report::ScaleOf;
using report::Share;

// Movements and reasons beyond these are counted in a note, not drawn.
constexpr std::size_t kLargestMovements = 15;
// Applied to episode errors and to spell errors separately, so the list can name ten of each, and
// further episode errors that --normalise-codes would save.
constexpr std::size_t kMostReasons = 10;

// Entries whose old and new values are equal are summed too, so the result covers what stayed as
// well as what moved.
uint64_t SumOf(const Moves& moves) {
  uint64_t total = 0;
  for (const auto& entry : moves) total += entry.second;
  return total;
}

// The largest moves as bars, each labelled "old \u2192 new", and how each
// label is drawn, the two values isolated apart.
struct MoveBars {
  // The two lists run in step: drawn[i] says how the label of bars[i] is drawn, so an entry added
  // to one needs its partner in the other.
  Bars bars;
  std::vector<Drawn> drawn;
};

// Drops the pairs that did not change, sorts the rest by count and cuts the list to
// kLargestMovements. The cut must follow the sort, or large moves could be lost. The sort is
// stable, so equal counts keep the order in which `moves` yields them.
MoveBars Movements(const Moves& moves) {
  std::vector<std::pair<std::pair<std::string, std::string>, uint64_t>> sorted;
  for (const auto& [move, count] : moves) {
    if (move.first != move.second) sorted.emplace_back(move, count);
  }
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const auto& a, const auto& b) { return a.second > b.second; });
  if (sorted.size() > kLargestMovements) sorted.resize(kLargestMovements);
  MoveBars result;
  for (const auto& [move, count] : sorted) {
    result.bars.emplace_back(
        Label(move.first) + " \u2192 " + Label(move.second), count);
    result.drawn.push_back(DrawnMove(move.first, move.second));
  }
  return result;
}

// The total handed to BarChart is that of all moves, unchanged and cut ones included. With 90
// spells staying at A and 10 going from A to B, the one bar has a count of 10 and a total of 100.
void MovementChart(std::string& html, const std::string& id,
                   const std::string& title, const Moves& moves) {
  const MoveBars movements = Movements(moves);
  BarChart(html, id, title, movements.bars, SumOf(moves),
           ScaleOf({&movements.bars}, &movements.drawn), &movements.drawn);
}

// `name` and `title` enter the page unescaped, so they must be plain text without markup
// characters. `name` becomes the data-figure attribute, by which a program can find the value.
// Leave `total` at 0 for a figure that is not a share of anything.
void Figure(std::string& html, const char* name, const char* title,
            uint64_t value, uint64_t total = 0) {
  html += "<tr><th>" + std::string(title) + "</th><td data-figure=\"" + name +
          "\">" + Number(value) + "</td><td class=\"share\">" +
          Share(value, total) + "</td></tr>\n";
}

// Spells without a dominant service line are counted under the empty key of `dominant`. No such
// key means that there were none.
uint64_t Unassigned(const GroupFigures& group) {
  const auto none = group.dominant.find(std::string());
  return none == group.dominant.end() ? 0 : none->second;
}

// Why answered spells got no service line, as far as their errors tell: an
// episode with an error is not given service lines, and --normalise-codes
// would have saved the errors counted in `normalisable`.
void NoServiceLine(std::string& html, const GroupFigures& group,
                   const std::string& suffix, const std::string& side) {
  const uint64_t unassigned = Unassigned(group);
  if (unassigned == 0) return;
  // `suffix` goes into the id as it stands, while `side` is escaped for the heading. When two of
  // these sections share a page, each needs its own suffix so that the ids stay distinct.
  html += "<section class=\"reasons\" id=\"no-service-line" + suffix +
          "\">\n<h2>Why spells got no service line" + Escaped(side) +
          "</h2>\n<p data-unassigned=\"" + Number(unassigned) +
          "\" data-with-errors=\"" + Number(group.unassignedWithErrors) +
          "\">" + Number(unassigned) + " of the " +
          Counted(group.answers, "answered spell", "answered spells") + " (" +
          Share(unassigned, group.answers) + ") got no dominant service line";
  // This branch closes the paragraph and the section itself, because the return skips the error
  // list and the closing tags at the end of the function.
  if (group.unassignedWithErrors == 0) {
    html +=
        ". None of them has an error: their codes are valid, and no rule of "
        "the reference data gave them a service line.</p>\n</section>\n";
    return;
  }
  html += ". " + Number(group.unassignedWithErrors) + " of them (" +
          Share(group.unassignedWithErrors, unassigned) +
          ") have errors, on the spell or on its episodes, and an episode "
          "with an error is given no service line";
  // Counted among the answered spells, so never more than those.
  const uint64_t withoutErrors =
      unassigned - std::min(unassigned, group.unassignedWithErrors);
  // With 40 unassigned spells, 25 of them with errors, the sentence goes on with "the other 15".
  // When all have errors the clause is left out.
  if (withoutErrors != 0) {
    html += "; the other " + Number(withoutErrors) +
            " have no error: their codes are valid, and no rule of the "
            "reference data gave them a service line";
  }
  html += ". The errors of the run:</p>\n<ul>\n";
  const Bars episodeErrors = Largest(group.episodeErrors);
  // Keys of the episode errors already listed. The loop over `normalisable` uses it to avoid
  // naming an error twice, and the closing count uses it to find those left out.
  std::set<std::string> shown;
  auto episodeLine = [&](const std::string& key, uint64_t episodes) {
    shown.insert(key);
    const auto found = group.normalisable.find(key);
    // Zero, whether the key is absent or its count is 0, leaves out both the data-normalisable
    // attribute and the sentence about --normalise-codes.
    const uint64_t saved =
        found == group.normalisable.end() ? 0 : found->second;
    html += "<li data-error=\"" + Escaped(key) + "\" data-episodes=\"" +
            Number(episodes) + "\"";
    if (saved != 0) {
      html += " data-normalisable=\"" + Number(saved) + "\"";
    }
    // The visible text is escaped first and then isolated, while the data-error attribute above
    // holds the escaped key without isolation.
    html += ">" + Counted(episodes, "episode has", "episodes have") +
            " the error \u201c" + Isolated(Escaped(key)) + "\u201d";
    if (saved != 0) {
      html += "; " + Number(saved) +
              " of them would validate with <code>--normalise-codes</code>";
    }
    html += "</li>\n";
  };
  // Takes the entries from the front, so it relies on Largest putting the highest counts first;
  // the closing note, which says that the rest are on fewer episodes or spells, relies on it too.
  for (std::size_t i = 0; i < episodeErrors.size() && i < kMostReasons; ++i) {
    episodeLine(episodeErrors[i].first, episodeErrors[i].second);
  }
  // Errors that --normalise-codes would save are named however few.
  for (const auto& [key, count] : group.normalisable) {
    if (count == 0 || shown.count(key) != 0) continue;
    const auto found = group.episodeErrors.find(key);
    // The line says how many of its episodes would be saved, so the number of episodes must not be
    // the smaller one. If 3 could be saved and episodeErrors has 2 or no entry for the key, the
    // line says 3 episodes.
    episodeLine(key, found == group.episodeErrors.end()
                         ? count
                         : std::max(count, found->second));
  }
  const Bars spellErrors = Largest(group.spellErrors);
  for (std::size_t i = 0; i < spellErrors.size() && i < kMostReasons; ++i) {
    html += "<li data-error=\"" + Escaped(spellErrors[i].first) +
            "\" data-spells=\"" + Number(spellErrors[i].second) + "\">" +
            Counted(spellErrors[i].second, "spell has", "spells have") +
            " the error \u201c" + Isolated(Escaped(spellErrors[i].first)) +
            "\u201d</li>\n";
  }
  html += "</ul>\n";
  // Counts what the list left out: spell errors past the first ten, then episode errors whose key
  // is not in `shown`. With 14 spell errors, and 12 episode errors of which 11 were named, that is
  // 4 + 1 = 5. The std::min keeps the unsigned subtraction from wrapping when there are fewer than
  // ten.
  std::size_t more =
      spellErrors.size() - std::min(spellErrors.size(), kMostReasons);
  for (const auto& entry : episodeErrors) {
    if (shown.count(entry.first) == 0) ++more;
  }
  if (more != 0) {
    html += "<p class=\"more\">" + Counted(more, "error", "errors") +
            " more, each on fewer episodes or spells: see the charts</p>\n";
  }
  html += "</section>\n";
}

// Each chart gets the total its counts belong to: answered spells for service lines, programmes
// and spell errors, but episodes for episode errors. Mixing them up would give wrong shares.
void GroupCharts(std::string& html, const GroupFigures& group) {
  NoServiceLine(html, group, "", "");
  BarChart(html, "dominant", "Spells per dominant service line",
           Largest(group.dominant), group.answers);
  BarChart(html, "programmes", "Spells per dominant programme of care",
           Largest(group.programmes), group.answers);
  BarChart(html, "episode-errors", "Episodes with errors, by field and message",
           Largest(group.episodeErrors), group.episodes);
  if (!group.spellErrors.empty()) {
    BarChart(html, "spell-errors", "Spell errors, by field and message",
             Largest(group.spellErrors), group.answers);
  }
}

// Two charts side by side, drawn to one scale so that their bars compare.
void ChartPair(std::string& html, const std::string& id,
               const std::string& title, const Bars& old, uint64_t oldTotal,
               const Bars& next, uint64_t nextTotal) {
  const BarScale scale = ScaleOf({&old, &next});
  html += "<div class=\"pair\">\n";
  // The suffixes give the two charts distinct ids on the page, built from the one `id` the caller
  // passes.
  BarChart(html, id + "-old", title + ", old reference data", old, oldTotal,
           scale);
  BarChart(html, id + "-new", title + ", new reference data", next, nextTotal,
           scale);
  html += "</div>\n";
}

// The differences between the two runs come first, from `figures.compare`; after them each side's
// own figures follow in pairs, from `figures.groups`.
void CompareCharts(std::string& html, const RunFigures& figures) {
  const CompareFigures& compare = figures.compare;
  HeatMap(html, "service-line-moves",
          "Dominant service line, old to new (spells)",
          compare.serviceLineMoves);
  MovementChart(html, "largest-service-line-moves",
                "Largest movements of the dominant service line",
                compare.serviceLineMoves);
  HeatMap(html, "programme-moves",
          "Dominant programme of care, old to new (spells)",
          compare.programmeMoves);
  MovementChart(html, "largest-programme-moves",
                "Largest movements of the dominant programme of care",
                compare.programmeMoves);
  const Bars gained = Largest(compare.serviceLinesGained);
  const Bars lost = Largest(compare.serviceLinesLost);
  // Gained and lost are scaled together, as in ChartPair, so that a bar on one side can be
  // measured against the other. They are written out here because the two charts have titles and
  // ids of their own.
  const BarScale lines = ScaleOf({&gained, &lost});
  html += "<div class=\"pair\">\n";
  BarChart(html, "service-lines-gained", "Service lines gained by episodes",
           gained, 0, lines);
  BarChart(html, "service-lines-lost", "Service lines lost by episodes", lost,
           0, lines);
  html += "</div>\n";
  const Bars errorsGained = Largest(compare.errorsGained);
  const Bars errorsLost = Largest(compare.errorsLost);
  const BarScale errors = ScaleOf({&errorsGained, &errorsLost});
  html += "<div class=\"pair\">\n";
  BarChart(html, "errors-gained", "Errors gained", errorsGained, 0, errors);
  BarChart(html, "errors-lost", "Errors lost", errorsLost, 0, errors);
  html += "</div>\n";

  // The old side must be the first group and the new side the last. The list must not be empty,
  // since front() and back() are undefined on an empty vector.
  const GroupFigures& old = figures.groups.front();
  const GroupFigures& next = figures.groups.back();
  html +=
      "<h2 class=\"part\">Each folder's figures</h2>\n<p class=\"note\">The "
      "old reference data on the left, the new on the right; each pair of "
      "charts is drawn to one scale.</p>\n";
  // NoServiceLine writes nothing for a side where every answered spell has a service line. Without
  // this check an empty pair would be left in the page when that holds for both sides.
  if (Unassigned(old) != 0 || Unassigned(next) != 0) {
    html += "<div class=\"pair\">\n";
    NoServiceLine(html, old, "-old", ", old reference data");
    NoServiceLine(html, next, "-new", ", new reference data");
    html += "</div>\n";
  }
  ChartPair(html, "dominant", "Spells per dominant service line",
            Largest(old.dominant), old.answers, Largest(next.dominant),
            next.answers);
  ChartPair(html, "programmes", "Spells per dominant programme of care",
            Largest(old.programmes), old.answers, Largest(next.programmes),
            next.answers);
  ChartPair(html, "episode-errors",
            "Episodes with errors, by field and message",
            Largest(old.episodeErrors), old.episodes,
            Largest(next.episodeErrors), next.episodes);
  // One side with spell errors is enough to draw the pair, so the other chart may be given an
  // empty list.
  if (!old.spellErrors.empty() || !next.spellErrors.empty()) {
    ChartPair(html, "spell-errors", "Spell errors, by field and message",
              Largest(old.spellErrors), old.answers, Largest(next.spellErrors),
              next.answers);
  }
}

// When, with what and on what the run was made.
void RunTable(std::string& html, const RunFigures& figures) {
  // Affects only the reference rows at the end of the table, which are marked old and new in a
  // comparison.
  const bool comparing = figures.command == "compare";
  html += "<table class=\"figures run\" id=\"run\">\n";
  html += "<tr data-run=\"date\"><th>run date (UTC)</th><td><time datetime=\"" +
          Escaped(figures.runDate) + "\">" + Escaped(figures.runDate) +
          "</time></td></tr>\n";
  html += "<tr data-run=\"tool\"><th>orvane version</th><td>" +
          Escaped(figures.toolVersion) + "</td></tr>\n";
  const ModuleVersion& module = figures.module;
  html +=
      "<tr data-run=\"module\"><th>module</th><td><span "
      "data-module-name=\"" +
      Escaped(module.name) + "\">" + Escaped(module.name) +
      "</span> version <span data-module-version=\"" +
      std::to_string(module.versionMjr) + "." +
      std::to_string(module.versionMnr) + "\">" +
      std::to_string(module.versionMjr) + "." +
      std::to_string(module.versionMnr) + "</span>";
  // DescribeModule fills infoVersion only when the Info record disagrees with the version the
  // module's own functions return, so this note appears only for such a module.
  if (!module.infoVersion.empty()) {
    html += " (its Info record says " + Escaped(module.infoVersion) + ")";
  }
  html += ", <code>" + Escaped(module.path) + "</code></td></tr>\n";
  html += "<tr data-run=\"mode\"><th>mode</th><td>" +
          (figures.mode.empty()
               ? std::string("as each request names it (\"Group\")")
               : Escaped(figures.mode)) +
          "</td></tr>\n";
  html += "<tr data-run=\"options\"><th>options</th><td>";
  if (figures.options.empty()) {
    html += "none that change the answers";
  } else {
    html += "<ul class=\"options\">";
    // An option with an empty value is a switch and is shown by its name alone, such as
    // --unsorted; the others are shown as name, space, value.
    for (const AnswerOption& option : figures.options) {
      html += "<li data-option=\"" + Escaped(option.name) + "\" data-value=\"" +
              Escaped(option.value) + "\"><code>" + Escaped(option.name) +
              (option.value.empty() ? "" : " " + Escaped(option.value)) +
              "</code></li>";
    }
    html += "</ul>";
  }
  html += "</td></tr>\n";
  // References are expected in the order old, new. The remainder keeps the index inside this array
  // of two, however many references there are.
  const char* sides[] = {"old ", "new "};
  for (std::size_t i = 0; i < figures.references.size(); ++i) {
    const ReferenceVersion& reference = figures.references[i];
    html += std::string("<tr data-run=\"reference\"><th>") +
            (comparing ? sides[i % 2] : "") + "reference data</th><td><code>" +
            Escaped(reference.folder) + "</code>, <code data-fingerprint=\"" +
            Escaped(reference.fingerprint) + "\">" +
            Escaped(reference.fingerprint) + "</code></td></tr>\n";
  }
  html += "</table>\n";
}

// Goes into the style element unescaped, since selectors such as .pair>section need their ">" as
// it is. Order matters: the run table has both classes, figures and run, and table.run td aligns
// left only because it comes after the equally specific table.figures td. The class names must
// match those written by the functions above.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:2em;color:#222}"
    "h1{font-size:1.5em}h2{font-size:1.15em;margin-top:1.6em}"
    "h2.part{font-size:1.3em;margin-top:2em;border-top:1px solid #ccc;"
    "padding-top:.8em}"
    "table.figures{border-collapse:collapse}"
    "table.figures th,table.figures td{text-align:left;padding:.2em 1em .2em 0;"
    "border-bottom:1px solid #ddd;vertical-align:top}"
    "table.figures td{text-align:right;font-variant-numeric:tabular-nums}"
    "table.run td{text-align:left}table.run th{white-space:nowrap}"
    "td.share{color:#555}"
    "ul.options{margin:0;padding:0;list-style:none}"
    "code{font-size:.9em;word-break:break-all}"
    "svg{font-size:12px;overflow:visible}"
    ".pair{display:flex;flex-wrap:wrap;gap:0 3em;align-items:flex-start}"
    ".pair>section{min-width:20em}"
    ".bar rect{fill:#4a78b5}.bar text{fill:#222}"
    ".cell rect{stroke:#e4e4e4}.cell text{font-size:11px;fill:#222}"
    ".axis{fill:#666}"
    ".legend{margin-top:.6em}.legend text{font-size:11px;fill:#444}"
    ".reasons{max-width:60em}.pair>.reasons{flex:1 1 28em}"
    ".reasons li{margin:.2em 0}"
    ".empty,.more,.note{color:#666;font-style:italic}"
    ".partial{border:2px solid #b5452e;padding:.5em .8em;max-width:60em}";

}  // namespace

// Builds the page from top to bottom in one string: head, notice of a partial run, run table, main
// figures, then the charts of the command. `figures.groups` must hold at least one group, whatever
// the command.
std::string ReportPage(const RunFigures& figures) {
  const bool comparing = figures.command == "compare";
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
      "charset=\"utf-8\">\n<title>orvane " +
      Escaped(figures.command) + ": " + Escaped(figures.input) +
      "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  html += "<h1>orvane " + Escaped(figures.command) + ": " +
          Escaped(figures.input) + "</h1>\n";
  // The reason is followed by a full stop and another sentence, so `stopped` should not end with a
  // full stop of its own.
  if (!figures.stopped.empty()) {
    html += "<p class=\"partial\" id=\"partial\" data-stopped=\"" +
            Escaped(figures.stopped) + "\"><strong>Partial figures:</strong> " +
            Escaped(figures.stopped) +
            ". The figures below count only what was read before the run "
            "stopped.</p>\n";
  }
  RunTable(html, figures);
  html +=
      "<h2>Figures</h2>\n<table class=\"figures\" "
      "id=\"figures\">\n";
  // For `compare` this is the side of the old reference data, so the spells, episodes and problems
  // in this table are those counted on that side.
  const GroupFigures& old = figures.groups.front();
  Figure(html, "spells", "spells read", old.spells);
  Figure(html, "episodes", "episodes read", old.episodes);
  Figure(html, "problems", "spells with problems", old.problems, old.spells);
  if (comparing) {
    // The shares have different bases. With 1000 spells read, 990 compared and 90 changed,
    // "compared" is a share of 1000, while "unchanged" (900) and "changed" are shares of 990. The
    // subtraction relies on `changed` being no larger than `compared`.
    const CompareFigures& compare = figures.compare;
    Figure(html, "compared", "spells compared", compare.compared, old.spells);
    Figure(html, "unchanged", "unchanged", compare.compared - compare.changed,
           compare.compared);
    Figure(html, "changed", "changed", compare.changed, compare.compared);
    Figure(html, "episodes-changed", "episodes changed",
           compare.episodesChanged, old.episodes);
  } else {
    Figure(html, "answers", "answered", old.answers, old.spells);
    Figure(html, "episodes-with-errors", "episodes with errors",
           old.episodesWithErrors, old.episodes);
    Figure(html, "no-service-line", "answered spells with no service line",
           Unassigned(old), old.answers);
  }
  html += "</table>\n";
  if (comparing) {
    CompareCharts(html, figures);
  } else {
    GroupCharts(html, old);
  }
  html += "</body>\n</html>\n";
  return html;
}

// Gives the present time in UTC unless SOURCE_DATE_EPOCH holds a usable count of seconds, which
// lets two runs produce the same page. An empty variable counts as unset; an unusable one is
// reported on `messages` and the clock is used.
std::string RunDate(std::FILE* messages) {
  std::time_t when = std::time(nullptr);
  const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
  if (fixed != nullptr && *fixed != '\0') {
    const std::string_view text(fixed);
    long long seconds = 0;
    // from_chars takes no leading space or plus sign and reports overflow as an error. Comparing
    // `end` with the end of the text refuses "12x", and the test for a minus sign also refuses
    // "-0", which would parse as 0. The text is not empty here, so front() is valid.
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Up to the last second of 9999, so that the year keeps four digits.
    constexpr long long kLatest = 253402300799;
    if (error == std::errc() && end == text.data() + text.size() &&
        text.front() != '-' && seconds <= kLatest) {
      when = static_cast<std::time_t>(seconds);
    } else {
      std::fprintf(messages,
                   "orvane: SOURCE_DATE_EPOCH is not a count of seconds "
                   "since 1970-01-01T00:00:00Z; the report is dated by the "
                   "clock\n");
    }
  }
  // The date takes 20 characters and a terminator, as in 1970-01-01T00:00:00Z for a count of 0. If
  // gmtime_r fails, the buffer stays empty and so does the result.
  std::tm utc{};
  char date[32] = "";
  if (gmtime_r(&when, &utc) != nullptr) {
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
  }
  return date;
}

// Lists only the options that differ from a default-constructed GroupOptions, in a fixed order, so
// a run with defaults gives an empty list. An option added to GroupOptions that affects answers
// needs a line here too, or the list will not show it.
std::vector<AnswerOption> AnswerOptions(const GroupOptions& options) {
  const GroupOptions defaults;
  std::vector<AnswerOption> shown;
  if (!options.format.empty()) shown.push_back({"--format", options.format});
  if (options.spellKey != defaults.spellKey) {
    shown.push_back({"--spell-key", options.spellKey});
  }
  if (!options.columnsFile.empty()) {
    shown.push_back({"--columns", options.columnsFile});
  }
  // Each rule becomes an entry of its own, in the order of the list, whereas the extra items below
  // are joined into one.
  for (const std::string& rule : options.columnRules) {
    shown.push_back({"--column", rule});
  }
  if (options.acceptHeaderMismatch) {
    shown.push_back({"--accept-header-mismatch", ""});
  }
  if (options.unsorted) shown.push_back({"--unsorted", ""});
  if (!options.extraItems.empty()) {
    // Joined with commas and none at the front: the items A and B give the single value "A,B".
    std::string items;
    for (const std::string& item : options.extraItems) {
      items += (items.empty() ? "" : ",") + item;
    }
    shown.push_back({"--extra-items", items});
  }
  if (options.normaliseCodes) shown.push_back({"--normalise-codes", ""});
  if (options.maxAnswerBytes != defaults.maxAnswerBytes) {
    shown.push_back(
        {"--max-answer-bytes", std::to_string(options.maxAnswerBytes)});
  }
  if (options.acceptDamagedReference) {
    shown.push_back({"--accept-damaged-reference", ""});
  }
  return shown;
}

// The version comes from the module's CS_ functions and the name from its Info record where that
// has one. A version in the record is kept only if it differs.
ModuleVersion DescribeModule(const host::PluginModule& module) {
  ModuleVersion version;
  version.path = module.path();
  version.versionMjr = module.CS_VersionMjr();
  version.versionMnr = module.CS_VersionMnr();
  PluginInfo info{};
  // The record counts only when Info returns the very pointer it was given. After any other result
  // `info` is not read, and the name is left to CS_PluginName.
  if (module.Info(&info) == &info) {
    if (info.pluginName != nullptr) version.name = info.pluginName;
    if (info.versionMjr != version.versionMjr ||
        info.versionMnr != version.versionMnr) {
      version.infoVersion = std::to_string(info.versionMjr) + "." +
                            std::to_string(info.versionMnr);
    }
  }
  // Reached with an empty name when Info gave no record, a null name or an empty one. If
  // CS_PluginName returns null as well, the name stays empty.
  if (version.name.empty() && module.CS_PluginName() != nullptr) {
    version.name = module.CS_PluginName();
  }
  return version;
}

}  // namespace orvane::cli
