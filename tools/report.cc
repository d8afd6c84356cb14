// The HTML report of `group` and `compare`: one page with everything inline
// (styles and SVG charts), so that it can be mailed, archived and opened
// without a network.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "tools/run_figures.h"

namespace orvane::cli {
namespace {

// Bars and heat-map rows beyond these are counted in a note, not drawn.
constexpr std::size_t kMostBars = 50;
constexpr std::size_t kMostHeatValues = 30;
// Unlike the two limits above, this one leaves no note: Movements cuts its list before BarChart
// sees it, and the chart titles say that these are the largest.
constexpr std::size_t kLargestMovements = 15;

// Makes text fit for element content and for quoted attributes. A single pass over the input means
// that the `&` of a replacement is not escaped again: `a<b` becomes `a&lt;b`. The bytes of UTF-8
// characters beyond ASCII match no case and pass through unchanged.
std::string Escaped(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

// Gives an empty key a visible name. Apply it before Escaped, and only to text for display: the
// heat map's data attributes carry the bare key.
std::string Label(const std::string& key) {
  return key.empty() ? "(none)" : key;
}

std::string Number(uint64_t value) { return std::to_string(value); }

// One decimal is enough for pixel positions. SVG needs a point as the decimal sign, and snprintf
// takes that sign from the C locale, so the program's numeric locale must keep the point.
std::string Fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Roughly how wide a label is drawn, in pixels, for laying out the charts.
double TextWidth(const std::string& text) {
  // Counts bytes, not characters, at 7 pixels each: "ABC" gives 21. From 48 bytes up the result
  // stays at 336, so one very long label cannot stretch a chart without limit.
  return 7.0 * static_cast<double>(std::min<std::size_t>(text.size(), 48));
}

using Bars = std::vector<std::pair<std::string, uint64_t>>;

// Appends one section with a horizontal bar per entry, in the order given. Only the first
// kMostBars are drawn, so callers pass the largest first and the note then counts the smallest.
// `id` is written unescaped and must be plain text, like the literals passed here; the title and
// the keys are escaped.
void BarChart(std::string& html, const std::string& id,
              const std::string& title, const Bars& bars) {
  html += "<section class=\"chart\" id=\"" + id + "\">\n<h2>" + Escaped(title) +
          "</h2>\n";
  if (bars.empty()) {
    html += "<p class=\"empty\">none</p>\n</section>\n";
    return;
  }
  const std::size_t shown = std::min(bars.size(), kMostBars);
  double labelWidth = 60;
  // Starts at 1 so that the division below has no zero divisor when the counts are all zero.
  uint64_t largest = 1;
  for (std::size_t i = 0; i < shown; ++i) {
    labelWidth = std::max(labelWidth, TextWidth(Label(bars[i].first)) + 12);
    largest = std::max(largest, bars[i].second);
  }
  constexpr double kBarRoom = 420;
  constexpr double kRow = 22;
  // The extra 80 pixels hold the count written to the right of the longest bar.
  const double width = labelWidth + kBarRoom + 80;
  const double height = kRow * static_cast<double>(shown) + 8;
  html += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Fixed(width) +
          "\" height=\"" + Fixed(height) + "\" role=\"img\" aria-label=\"" +
          Escaped(title) + "\">\n";
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& [key, count] = bars[i];
    const double y = kRow * static_cast<double>(i) + 4;
    // Bars are scaled to the largest one drawn: with a largest of 1000, a count of 250 is 105
    // pixels long. A count of 1 would be 0.42, so the minimum of one pixel keeps it visible.
    const double length = std::max(1.0, kBarRoom * static_cast<double>(count) /
                                            static_cast<double>(largest));
    html += "<g class=\"bar\" data-label=\"" + Escaped(Label(key)) +
            "\" data-count=\"" + Number(count) + "\"><title>" +
            Escaped(Label(key)) + ": " + Number(count) + "</title>";
    html += "<text x=\"" + Fixed(labelWidth - 6) + "\" y=\"" + Fixed(y + 14) +
            "\" text-anchor=\"end\">" + Escaped(Label(key)) + "</text>";
    html += "<rect x=\"" + Fixed(labelWidth) + "\" y=\"" + Fixed(y) +
            "\" width=\"" + Fixed(length) + "\" height=\"" + Fixed(kRow - 6) +
            "\"/>";
    html += "<text x=\"" + Fixed(labelWidth + length + 6) + "\" y=\"" +
            Fixed(y + 14) + "\">" + Number(count) + "</text></g>\n";
  }
  html += "</svg>\n";
  if (bars.size() > shown) {
    html += "<p class=\"more\" data-hidden=\"" + Number(bars.size() - shown) +
            "\">" + Number(bars.size() - shown) + " more not drawn</p>\n";
  }
  html += "</section>\n";
}

using Moves = std::map<std::pair<std::string, std::string>, uint64_t>;

// The values of both sides of the moves, those with most spells first: rows
// and columns share one order, so that the unchanged spells are the diagonal.
std::vector<std::string> Values(const Moves& moves) {
  // Both sides are added up, so an unchanged spell counts twice for its value. With A to A 5 times
  // and A to B twice, A totals 12 and B 2, which puts A first.
  Counts totals;
  for (const auto& [move, count] : moves) {
    totals[move.first] += count;
    totals[move.second] += count;
  }
  std::vector<std::string> values;
  for (const auto& entry : Largest(totals)) values.push_back(entry.first);
  return values;
}

// Rows the old values, columns the new; a cell's colour grows with its
// spells, the unchanged diagonal in blue, the moves in orange.
void HeatMap(std::string& html, const std::string& id, const std::string& title,
             const Moves& moves) {
  html += "<section class=\"chart heat\" id=\"" + id + "\">\n<h2>" +
          Escaped(title) + "</h2>\n";
  if (moves.empty()) {
    html += "<p class=\"empty\">none</p>\n</section>\n";
    return;
  }
  std::vector<std::string> rows = Values(moves);
  std::vector<std::string> columns = rows;
  // With 35 values, 5 are hidden and 30 drawn. Values puts the largest totals first, so cutting
  // the end drops those with the fewest spells.
  const std::size_t hidden =
      rows.size() > kMostHeatValues ? rows.size() - kMostHeatValues : 0;
  rows.resize(rows.size() - hidden);
  // `rows` is already shortened here, so both lists end up equal and the grid stays square with
  // its diagonal intact.
  columns.resize(rows.size());
  // The diagonal and the moves have separate maxima, so that a large unchanged count does not make
  // the moves look pale. Both start at 1 to keep the logarithm used as divisor above zero. The
  // loop also takes in pairs whose values are hidden.
  uint64_t largestMove = 1;
  uint64_t largestSame = 1;
  for (const auto& [move, count] : moves) {
    uint64_t& largest = move.first == move.second ? largestSame : largestMove;
    largest = std::max(largest, count);
  }
  double labelWidth = 60;
  for (const std::string& row : rows) {
    labelWidth = std::max(labelWidth, TextWidth(Label(row)) + 12);
  }
  double headWidth = 60;
  for (const std::string& column : columns) {
    // The headings are drawn at 45 degrees, where a text rises by about 0.71 of its length; 0.72
    // allows just over that.
    headWidth = std::max(headWidth, TextWidth(Label(column)) * 0.72 + 12);
  }
  constexpr double kCell = 44;
  const double left = labelWidth;
  // The 20 pixels above the headings are for the axis caption at y=12.
  const double top = headWidth + 20;
  const double width = left + kCell * static_cast<double>(columns.size()) + 10;
  const double height = top + kCell * static_cast<double>(rows.size()) + 10;
  html += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Fixed(width) +
          "\" height=\"" + Fixed(height) + "\" role=\"img\" aria-label=\"" +
          Escaped(title) + "\">\n";
  html += "<text x=\"" + Fixed(left) +
          "\" y=\"12\" class=\"axis\">new (columns) by old (rows)</text>\n";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // The middle of the column. The translation comes before the rotation in the transform, so
    // each heading turns about its own starting point. A long heading in the last column can pass
    // the SVG's right edge and shows because kStyle sets overflow to visible.
    const double x = left + kCell * static_cast<double>(c) + kCell / 2;
    html += "<text class=\"column\" transform=\"translate(" + Fixed(x) + "," +
            Fixed(top - 6) + ") rotate(-45)\">" + Escaped(Label(columns[c])) +
            "</text>\n";
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const double y = top + kCell * static_cast<double>(r);
    html += "<text x=\"" + Fixed(left - 6) + "\" y=\"" +
            Fixed(y + kCell / 2 + 4) + "\" text-anchor=\"end\">" +
            Escaped(Label(rows[r])) + "</text>\n";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // The map holds just the pairs that were counted. A missing pair is drawn as a white cell
      // with count 0, so the grid has no gaps.
      const auto found = moves.find({rows[r], columns[c]});
      const uint64_t count = found == moves.end() ? 0 : found->second;
      const bool same = rows[r] == columns[c];
      // A logarithmic scale keeps small counts apart from zero: against a largest of 999, a count
      // of 9 gives log 10 / log 1000, a third, where a linear scale would give under a hundredth.
      // The share cannot pass 1, because the maxima cover the whole map.
      const double share =
          count == 0 ? 0
                     : std::log1p(static_cast<double>(count)) /
                           std::log1p(static_cast<double>(same ? largestSame
                                                               : largestMove));
      // From white to the side's full colour.
      const int red = same ? static_cast<int>(255 - 200 * share)
                           : static_cast<int>(255 - 25 * share);
      // A share of 0 is white. At 1 the diagonal reaches rgb(55,135,235) and a move
      // rgb(230,105,25), so the channels stay within 0 to 255.
      const int green = same ? static_cast<int>(255 - 120 * share)
                             : static_cast<int>(255 - 150 * share);
      const int blue = same ? static_cast<int>(255 - 20 * share)
                            : static_cast<int>(255 - 230 * share);
      const double x = left + kCell * static_cast<double>(c);
      html += "<g class=\"cell\" data-old=\"" + Escaped(rows[r]) +
              "\" data-new=\"" + Escaped(columns[c]) + "\" data-count=\"" +
              Number(count) + "\"><title>" + Escaped(Label(rows[r])) +
              " &#8594; " + Escaped(Label(columns[c])) + ": " + Number(count) +
              "</title><rect x=\"" + Fixed(x) + "\" y=\"" + Fixed(y) +
              "\" width=\"" + Fixed(kCell - 2) + "\" height=\"" +
              Fixed(kCell - 2) + "\" fill=\"rgb(" + std::to_string(red) + "," +
              std::to_string(green) + "," + std::to_string(blue) + ")\"/>";
      // Zeros get no number, which leaves the counted cells easy to find; the tooltip and
      // data-count still give the 0.
      if (count != 0) {
        html += "<text x=\"" + Fixed(x + kCell / 2 - 1) + "\" y=\"" +
                Fixed(y + kCell / 2 + 3) + "\" text-anchor=\"middle\">" +
                Number(count) + "</text>";
      }
      html += "</g>\n";
    }
  }
  html += "</svg>\n";
  if (hidden != 0) {
    html += "<p class=\"more\" data-hidden=\"" + Number(hidden) + "\">" +
            Number(hidden) + " values with the fewest spells not drawn</p>\n";
  }
  html += "</section>\n";
}

// Lists the changed pairs as bars, largest first, leaving out the unchanged diagonal. The arrow is
// a character and not an entity such as the heat map's `&#8594;`, because BarChart escapes the
// label and would show the entity's source. Label is applied to each side here, since the joined
// text is never empty.
Bars Movements(const Moves& moves) {
  Bars bars;
  for (const auto& [move, count] : moves) {
    if (move.first != move.second) {
      bars.emplace_back(Label(move.first) + " \u2192 " + Label(move.second),
                        count);
    }
  }
  // A stable sort leaves equal counts in the map's order, by old and then new value, so the same
  // figures give the same list and the same cut.
  std::stable_sort(bars.begin(), bars.end(), [](const auto& a, const auto& b) {
    return a.second > b.second;
  });
  if (bars.size() > kLargestMovements) bars.resize(kLargestMovements);
  return bars;
}

// `name` and `title` are written unescaped, so pass literals without markup characters. `name`
// becomes the data-figure attribute, by which a figure can be found whatever its title says.
void Figure(std::string& html, const char* name, const char* title,
            uint64_t value) {
  html += "<tr><th>" + std::string(title) + "</th><td data-figure=\"" + name +
          "\">" + Number(value) + "</td></tr>\n";
}

// `suffix` goes into the section ids and `side` into the titles. A page that calls this twice must
// pass different suffixes, or its ids would repeat.
void GroupCharts(std::string& html, const GroupFigures& group,
                 const std::string& suffix, const std::string& side) {
  BarChart(html, "dominant" + suffix, "Spells per dominant service line" + side,
           Largest(group.dominant));
  BarChart(html, "programmes" + suffix,
           "Spells per dominant programme of care" + side,
           Largest(group.programmes));
  BarChart(html, "episode-errors" + suffix,
           "Episodes with errors, by field and message" + side,
           Largest(group.episodeErrors));
  // This chart is left out when there is nothing to count, while the three above then show "none".
  if (!group.spellErrors.empty()) {
    BarChart(html, "spell-errors" + suffix,
             "Spell errors, by field and message" + side,
             Largest(group.spellErrors));
  }
}

// The class names here must match those written by the functions above. Bars take their colour
// from this sheet, but heat-map cells carry their own fill. TextWidth's 7 pixels a byte go with
// the 12px SVG text, so a change of font size affects the label columns too.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:2em;color:#222;max-width:80em}"
    "h1{font-size:1.5em}h2{font-size:1.15em;margin-top:1.6em}"
    "table.figures{border-collapse:collapse}"
    "table.figures th,table.figures td{text-align:left;padding:.2em 1em .2em 0;"
    "border-bottom:1px solid #ddd}"
    "table.figures td{text-align:right;font-variant-numeric:tabular-nums}"
    "code{font-size:.9em}"
    "svg{font-size:12px;overflow:visible}"
    ".bar rect{fill:#4a78b5}.bar text{fill:#222}"
    ".cell text{font-size:11px;fill:#222}.axis{fill:#666}"
    ".empty,.more{color:#666;font-style:italic}";

}  // namespace

// Builds the whole page as one string. `figures.groups` must not be empty, as front() is used for
// either command; when comparing, the first group is the old side and the last the new.
// `figures.command` is written unescaped, unlike the input name.
std::string ReportPage(const RunFigures& figures) {
  const bool comparing = figures.command == "compare";
  // The charset has to be declared, because keys are copied in as they are and Movements adds an
  // arrow beyond ASCII.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
      "charset=\"utf-8\">\n<title>orvane " +
      figures.command + ": " + Escaped(figures.input) + "</title>\n<style>" +
      kStyle + "</style>\n</head>\n<body>\n";
  html += "<h1>orvane " + figures.command + ": " + Escaped(figures.input) +
          "</h1>\n";
  html += "<table class=\"figures\" id=\"references\">\n";
  // When comparing, the references must alternate old, new: even positions are labelled old and
  // odd ones new.
  const char* sides[] = {"old ", "new "};
  for (std::size_t i = 0; i < figures.references.size(); ++i) {
    const ReferenceVersion& reference = figures.references[i];
    html += std::string("<tr><th>") + (comparing ? sides[i % 2] : "") +
            "reference data</th><td><code>" + Escaped(reference.folder) +
            "</code></td><td data-fingerprint=\"" +
            Escaped(reference.fingerprint) + "\"><code>" +
            Escaped(reference.fingerprint) + "</code></td></tr>\n";
  }
  if (!figures.mode.empty()) {
    html += "<tr><th>mode</th><td>" + Escaped(figures.mode) + "</td></tr>\n";
  }
  html +=
      "</table>\n<h2>Figures</h2>\n<table class=\"figures\" "
      "id=\"figures\">\n";
  const GroupFigures& old = figures.groups.front();
  Figure(html, "spells", "spells read", old.spells);
  Figure(html, "episodes", "episodes read", old.episodes);
  Figure(html, "problems", "spells with problems", old.problems);
  if (comparing) {
    const CompareFigures& compare = figures.compare;
    Figure(html, "compared", "spells compared", compare.compared);
    // Derived, so that unchanged and changed add up to compared: 120 compared and 20 changed give
    // 100. `changed` must not exceed `compared`, or the result turns into a huge number as
    // uint64_t.
    Figure(html, "unchanged", "unchanged", compare.compared - compare.changed);
    Figure(html, "changed", "changed", compare.changed);
    Figure(html, "episodes-changed", "episodes changed",
           compare.episodesChanged);
  } else {
    Figure(html, "answers", "answered", old.answers);
    Figure(html, "episodes-with-errors", "episodes with errors",
           old.episodesWithErrors);
  }
  html += "</table>\n";
  if (comparing) {
    const CompareFigures& compare = figures.compare;
    // The heat map and the bar chart after it read the same moves: the first shows the unchanged
    // spells as well, the second ranks only the changes.
    HeatMap(html, "service-line-moves",
            "Dominant service line, old to new (spells)",
            compare.serviceLineMoves);
    BarChart(html, "largest-service-line-moves",
             "Largest movements of the dominant service line",
             Movements(compare.serviceLineMoves));
    HeatMap(html, "programme-moves",
            "Dominant programme of care, old to new (spells)",
            compare.programmeMoves);
    BarChart(html, "largest-programme-moves",
             "Largest movements of the dominant programme of care",
             Movements(compare.programmeMoves));
    BarChart(html, "service-lines-gained", "Service lines gained by episodes",
             Largest(compare.serviceLinesGained));
    BarChart(html, "service-lines-lost", "Service lines lost by episodes",
             Largest(compare.serviceLinesLost));
    BarChart(html, "errors-gained", "Errors gained",
             Largest(compare.errorsGained));
    BarChart(html, "errors-lost", "Errors lost", Largest(compare.errorsLost));
    GroupCharts(html, old, "-old", ", old reference data");
    GroupCharts(html, figures.groups.back(), "-new", ", new reference data");
  } else {
    GroupCharts(html, old, "", "");
  }
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace orvane::cli
