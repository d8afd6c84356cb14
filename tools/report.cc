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
#include "tools/commands.h"
#include "tools/run_figures.h"
#include "tools/shown_text.h"

namespace orvane::cli {
namespace {

// Bars, heat-map rows and reasons beyond these are counted in a note, not
// drawn.
constexpr std::size_t kMostBars = 50;
// Counts values, not cells: rows and columns are both cut to it, so a heat map has at most 30 * 30
// = 900 cells.
constexpr std::size_t kMostHeatValues = 30;
// Smaller than kMostBars, so the cut made in Movements decides the length of a movement chart, not
// the one in BarChart.
constexpr std::size_t kLargestMovements = 15;
// Applied to the episode errors and to the spell errors apart. Errors that --normalise-codes would
// save are listed beyond it.
constexpr std::size_t kMostReasons = 10;

// `text` for the page's text or a quoted attribute: markup escaped, and
// what would not show as itself written as an escape (shown_text.h).
std::string Escaped(std::string_view text) { return ShownHtml(text); }

// An empty key means that there is no value. The result is plain text and still has to be escaped
// before it goes into the page.
std::string Label(const std::string& key) {
  return key.empty() ? "(none)" : key;
}

std::string Number(uint64_t value) { return std::to_string(value); }

// One decimal, for percentages and SVG coordinates alike: 42.06 gives "42.1".
std::string Fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// `count` as a share of `total`, as HTML: "42.1%"; empty when there is no total
// to take it of. A share that would round to 0 or 100 without being either is
// "<0.1%" or ">99.9%".
std::string Share(uint64_t count, uint64_t total) {
  // A count above its total gets no share either, rather than one over 100%.
  if (total == 0 || count > total) return "";
  if (count == 0) return "0%";
  if (count == total) return "100%";
  const double percent =
      100.0 * static_cast<double>(count) / static_cast<double>(total);
  // 1 of 3000 is 0.033%, which Fixed would print as "0.0"; 2999 of 3000 is 99.967%, which it would
  // print as "100.0". The signs are written as HTML entities, so the result must not be escaped a
  // second time.
  if (percent < 0.05) return "&lt;0.1%";
  if (percent >= 99.95) return "&gt;99.9%";
  return Fixed(percent) + "%";
}

// "915 (42.1%)", or the count alone without a total.
std::string CountAndShare(uint64_t count, uint64_t total) {
  const std::string share = Share(count, total);
  return share.empty() ? Number(count) : Number(count) + " (" + share + ")";
}

std::string Counted(uint64_t count, const char* one, const char* many) {
  return Number(count) + " " + (count == 1 ? one : many);
}

// A text from outside set apart from the text around it for the
// bidirectional algorithm (first strong isolate ... pop directional
// isolate), so that a value in a right-to-left script cannot reorder the
// labels, arrows and counts beside it.
std::string Isolated(const std::string& escaped) {
  // The text goes in as it is, so it has to be escaped by the caller. Opening and closing marks
  // are added together, which keeps the isolate from reaching into the text that follows.
  return "\u2068" + escaped + "\u2069";
}

// A label as a chart draws it: shown (shown_text.h), cut to
// kLongestLabel characters with an ellipsis, isolated; the whole label is
// in the bar's title and its data attribute. `characters` is how many are
// drawn, for the layout.
constexpr std::size_t kLongestLabel = 40;
struct Drawn {
  std::string html;
  // Code points after the cut, not bytes; the ellipsis counts as one.
  std::size_t characters = 0;
};

// A label of 41 characters is drawn as its first 39 and the ellipsis, 40 in all; one of 40 is
// drawn whole. The cut is made on the shown text before ShownHtml, so that it cannot fall inside
// an HTML entity.
Drawn DrawnLabel(const std::string& key) {
  const std::string shown = ShownText(Label(key));
  Drawn drawn;
  std::size_t end = 0;
  while (end < shown.size() && drawn.characters < kLongestLabel) {
    ++end;
    // Shown text is whole UTF-8: a character ends before the next lead.
    while (end < shown.size() &&
           (static_cast<unsigned char>(shown[end]) & 0xC0u) == 0x80u) {
      ++end;
    }
    ++drawn.characters;
  }
  std::string cut = shown;
  if (end < shown.size()) {
    // The last character drawn gives its place to the ellipsis.
    std::size_t last = end - 1;
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last counted
    // character, so that the character goes as a whole and the text stays valid UTF-8.
    while (last > 0 &&
           (static_cast<unsigned char>(shown[last]) & 0xC0u) == 0x80u) {
      --last;
    }
    cut = shown.substr(0, last) + "\u2026";
  }
  drawn.html = Isolated(ShownHtml(cut));
  return drawn;
}

// Two drawn labels joined by an arrow, each isolated on its own.
Drawn DrawnMove(const std::string& from, const std::string& to) {
  const Drawn a = DrawnLabel(from);
  const Drawn b = DrawnLabel(to);
  // The 3 is the arrow and its two spaces. Each side is cut on its own, so a move takes at most 40
  // + 40 + 3 = 83 characters, reckoned as 581 pixels.
  return {a.html + " \u2192 " + b.html, a.characters + b.characters + 3};
}

// Roughly how wide a label is drawn, in pixels, for laying out the charts.
double TextWidth(const Drawn& drawn) {
  // A flat estimate per character, since no font can be measured here: 40 characters make 280
  // pixels. Callers add a margin to it.
  return 7.0 * static_cast<double>(drawn.characters);
}

using Bars = std::vector<std::pair<std::string, uint64_t>>;

// What a bar's length is measured against, and the room left for the
// labels: charts that are to be compared share one.
struct BarScale {
  // Starts at 1, so that BarChart can divide by it even when all the counts are 0.
  uint64_t largest = 1;
  // In pixels. This least width holds for labels of up to six characters: 6 * 7 + 12 = 54.
  double labelWidth = 60;
};

// The labels of `bars` as drawn: each key's own, unless `drawn` gives them.
std::vector<Drawn> Labels(const Bars& bars,
                          const std::vector<Drawn>* drawn = nullptr) {
  // Given labels are taken as they are. There has to be one for each bar drawn, in the order of
  // the bars, because callers index both lists with the same counter.
  if (drawn != nullptr) return *drawn;
  std::vector<Drawn> labels;
  const std::size_t shown = std::min(bars.size(), kMostBars);
  for (std::size_t i = 0; i < shown; ++i) {
    labels.push_back(DrawnLabel(bars[i].first));
  }
  return labels;
}

// Takes the widest label and the largest count over the bars that will be drawn; bars past
// kMostBars have no effect. `drawn` is applied to each chart in the list, so it fits a call with a
// single chart, as in MovementChart.
BarScale ScaleOf(std::initializer_list<const Bars*> charts,
                 const std::vector<Drawn>* drawn = nullptr) {
  BarScale scale;
  for (const Bars* bars : charts) {
    const std::size_t shown = std::min(bars->size(), kMostBars);
    const std::vector<Drawn> labels = Labels(*bars, drawn);
    for (std::size_t i = 0; i < shown; ++i) {
      // BarChart ends the label 6 pixels before the bar, so the 12 leave another 6 at the left
      // edge.
      scale.labelWidth = std::max(scale.labelWidth, TextWidth(labels[i]) + 12);
      scale.largest = std::max(scale.largest, (*bars)[i].second);
    }
  }
  return scale;
}

// A chart of `bars`, each with its share of `total` (none when 0).
void BarChart(std::string& html, const std::string& id,
              const std::string& title, const Bars& bars, uint64_t total,
              const BarScale& scale,
              const std::vector<Drawn>* drawn = nullptr) {
  html += "<section class=\"chart\" id=\"" + id + "\">\n<h2>" + Escaped(title) +
          "</h2>\n";
  // The section keeps its id and heading without bars, so the reader sees that there was nothing
  // to count rather than a chart gone missing.
  if (bars.empty()) {
    html += "<p class=\"empty\">none</p>\n</section>\n";
    return;
  }
  const std::size_t shown = std::min(bars.size(), kMostBars);
  const std::vector<Drawn> labels = Labels(bars, drawn);
  // The longest bar in pixels. The 120 added to the width below are room for the count and share
  // written after the bar.
  constexpr double kBarRoom = 360;
  constexpr double kRow = 22;
  const double labelWidth = scale.labelWidth;
  const double width = labelWidth + kBarRoom + 120;
  const double height = kRow * static_cast<double>(shown) + 8;
  html += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Fixed(width) +
          "\" height=\"" + Fixed(height) + "\" role=\"img\" aria-label=\"" +
          Escaped(title) + "\">\n";
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& [key, count] = bars[i];
    const double y = kRow * static_cast<double>(i) + 4;
    // Measured against scale.largest, not `total`: 50 against 200 gives 360 * 50 / 200 = 90
    // pixels. The lower bound of 1 keeps a very small count visible. The scale has to cover these
    // bars, or one of them would run past its room.
    const double length = std::max(1.0, kBarRoom * static_cast<double>(count) /
                                            static_cast<double>(scale.largest));
    // Already HTML, as Share writes entities, so it goes into both the title and the text without
    // Escaped.
    const std::string shownCount = CountAndShare(count, total);
    html += "<g class=\"bar\" data-label=\"" + Escaped(Label(key)) +
            "\" data-count=\"" + Number(count) + "\"><title>" +
            Isolated(Escaped(Label(key))) + ": " + shownCount + "</title>";
    html += "<text x=\"" + Fixed(labelWidth - 6) + "\" y=\"" + Fixed(y + 14) +
            "\" text-anchor=\"end\">" + labels[i].html + "</text>";
    html += "<rect x=\"" + Fixed(labelWidth) + "\" y=\"" + Fixed(y) +
            "\" width=\"" + Fixed(length) + "\" height=\"" + Fixed(kRow - 6) +
            "\"/>";
    html += "<text x=\"" + Fixed(labelWidth + length + 6) + "\" y=\"" +
            Fixed(y + 14) + "\">" + shownCount + "</text></g>\n";
  }
  html += "</svg>\n";
  if (bars.size() > shown) {
    html += "<p class=\"more\" data-hidden=\"" + Number(bars.size() - shown) +
            "\">" + Number(bars.size() - shown) + " more not drawn</p>\n";
  }
  html += "</section>\n";
}

// For a chart that stands alone: its own drawn bars set the scale.
void BarChart(std::string& html, const std::string& id,
              const std::string& title, const Bars& bars, uint64_t total) {
  BarChart(html, id, title, bars, total, ScaleOf({&bars}));
}

using Moves = std::map<std::pair<std::string, std::string>, uint64_t>;

// The values of both sides of the moves, those with most spells first: rows
// and columns share one order, so that the unchanged spells are the diagonal.
std::vector<std::string> Values(const Moves& moves) {
  // A value's total is its row sum plus its column sum, so an unchanged spell counts twice. With 5
  // spells A to A and 2 spells A to B, A gets 5 + 5 + 2 = 12 and B gets 2. Both sides are added so
  // that a value found only in the old or only in the new answers still has a place on the axes.
  Counts totals;
  for (const auto& [move, count] : moves) {
    totals[move.first] += count;
    totals[move.second] += count;
  }
  std::vector<std::string> values;
  for (const auto& entry : Largest(totals)) values.push_back(entry.first);
  return values;
}

// A heat-map cell's colour: white for none, growing to the side's full
// colour (blue for the unchanged diagonal, orange for moves) on a
// logarithmic scale that reaches it at the side's largest count.
std::string CellColour(uint64_t count, uint64_t largest, bool same) {
  // log1p(count) / log1p(largest) runs from 0 to 1 as long as `count` does not exceed `largest`: 9
  // against 99 is log 10 / log 100, about a half, where a linear scale would give 0.09. Raising
  // `largest` to at least 1 keeps the divisor from being 0.
  const double share =
      count == 0
          ? 0
          : std::log1p(static_cast<double>(count)) /
                std::log1p(static_cast<double>(std::max<uint64_t>(largest, 1)));
  // The three channels start at 255, which is white, and fall by different amounts. At a share of
  // 1 the diagonal reaches rgb(55,135,235) and the moves rgb(230,105,25).
  const int red = same ? static_cast<int>(255 - 200 * share)
                       : static_cast<int>(255 - 25 * share);
  const int green = same ? static_cast<int>(255 - 120 * share)
                         : static_cast<int>(255 - 150 * share);
  const int blue = same ? static_cast<int>(255 - 20 * share)
                        : static_cast<int>(255 - 230 * share);
  return "rgb(" + std::to_string(red) + "," + std::to_string(green) + "," +
         std::to_string(blue) + ")";
}

// The counts a legend row shows: none, 1, the largest, and up to three
// between, evenly spaced on the cells' logarithmic scale.
std::vector<uint64_t> LegendSteps(uint64_t largest) {
  // For a largest count of 99 the quarter points of the logarithmic scale are 100^(1/4) - 1 =
  // 2.16, 9 and 30.6, which round to 2, 9 and 31; the row becomes 0, 1, 2, 9, 31, 99. The count
  // passed in must be at least 1, as the step 1 is there from the start.
  std::vector<uint64_t> steps = {0, 1};
  const double top = std::log1p(static_cast<double>(largest));
  for (int k = 1; k <= 3; ++k) {
    const auto step =
        static_cast<uint64_t>(std::llround(std::expm1(top * k / 4)));
    // Small counts round several steps to the same number. Comparing with the last step drops the
    // repeats and keeps the list rising: a largest count of 2 leaves just 0, 1, 2.
    if (step > steps.back() && step < largest) steps.push_back(step);
  }
  if (largest > steps.back()) steps.push_back(largest);
  return steps;
}

// What the colours of a heat map mean: one row of swatches for the
// unchanged diagonal and one for the moves, each on its own scale.
void HeatLegend(std::string& html, uint64_t largestSame, uint64_t largestMove) {
  // One line of the legend. `side` goes into the data-side attribute and `label` is the visible
  // text. `largest` and `same` are passed to CellColour as HeatMap passes them for its cells, so
  // that a swatch and a cell with equal counts on the same side have equal colours.
  struct Row {
    const char* side;
    const char* label;
    uint64_t largest;
    bool same;
  };
  std::vector<Row> rows;
  // A side without spells gets no row, which also keeps LegendSteps from being called with 0.
  if (largestSame != 0) {
    rows.push_back({"unchanged", "unchanged (diagonal)", largestSame, true});
  }
  if (largestMove != 0) {
    rows.push_back({"moved", "moved", largestMove, false});
  }
  constexpr double kLabel = 150;
  constexpr double kStep = 56;
  constexpr double kRow = 40;
  // The row with more steps sets the width. A row has at most six (0, 1, three between, the
  // largest), so the drawing is at most 150 + 56 * 6 + 10 = 496 pixels wide.
  std::size_t most = 0;
  for (const Row& row : rows) {
    most = std::max(most, LegendSteps(row.largest).size());
  }
  const double width = kLabel + kStep * static_cast<double>(most) + 10;
  const double height = kRow * static_cast<double>(rows.size()) + 4;
  html +=
      "<div class=\"legend\"><svg xmlns=\"http://www.w3.org/2000/svg\" "
      "class=\"legend\" width=\"" +
      Fixed(width) + "\" height=\"" + Fixed(height) +
      "\" role=\"img\" aria-label=\"Legend: spells per cell\">\n";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    // Within the 40 pixels of a row the swatch takes the first 18 and its count stands below it,
    // on a baseline 32 pixels down.
    const double y = kRow * static_cast<double>(r) + 2;
    html +=
        "<text x=\"0\" y=\"" + Fixed(y + 13) + "\">" + row.label + "</text>\n";
    const std::vector<uint64_t> steps = LegendSteps(row.largest);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const double x = kLabel + kStep * static_cast<double>(i);
      html += "<g class=\"legend-step\" data-side=\"" + std::string(row.side) +
              "\" data-count=\"" + Number(steps[i]) + "\"><rect x=\"" +
              Fixed(x) + "\" y=\"" + Fixed(y) +
              "\" width=\"40\" height=\"18\" stroke=\"#bbb\" fill=\"" +
              CellColour(steps[i], row.largest, row.same) + "\"/><text x=\"" +
              Fixed(x + 20) + "\" y=\"" + Fixed(y + 32) +
              "\" text-anchor=\"middle\">" + Number(steps[i]) + "</text></g>\n";
    }
  }
  html +=
      "</svg>\n<p class=\"note\">Spells per cell; the diagonal and the moves "
      "each have their own scale, darker for more spells, logarithmic.</p>"
      "</div>\n";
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
  // Both axes start from the same list in the same order, so the cells with equal row and column
  // number form the diagonal.
  std::vector<std::string> rows = Values(moves);
  std::vector<std::string> columns = rows;
  // 34 values give 4 hidden ones. The test keeps the unsigned subtraction from wrapping around
  // when there are fewer than 30. Both axes then lose the same values from the end of the list,
  // which keeps the map square.
  const std::size_t hidden =
      rows.size() > kMostHeatValues ? rows.size() - kMostHeatValues : 0;
  rows.resize(rows.size() - hidden);
  columns.resize(rows.size());
  uint64_t largestMove = 0;
  uint64_t largestSame = 0;
  uint64_t total = 0;
  // Runs over all the moves, including those of values cut from the axes: the shares in the cell
  // titles stay shares of all the spells, and the colours do not depend on how many values are
  // drawn. Each side keeps its own largest count, so that a strong diagonal does not leave the
  // moves pale.
  for (const auto& [move, count] : moves) {
    uint64_t& largest = move.first == move.second ? largestSame : largestMove;
    largest = std::max(largest, count);
    total += count;
  }
  double labelWidth = 60;
  for (const std::string& row : rows) {
    labelWidth = std::max(labelWidth, TextWidth(DrawnLabel(row)) + 12);
  }
  double headWidth = 60;
  for (const std::string& column : columns) {
    // A label turned by 45 degrees is about 0.71 of its width high; 0.72 is just above that. 40
    // characters, 280 pixels wide, need 201.6 + 12 = 213.6 pixels of head room.
    headWidth = std::max(headWidth, TextWidth(DrawnLabel(column)) * 0.72 + 12);
  }
  constexpr double kCell = 44;
  const double left = labelWidth;
  const double top = headWidth + 20;
  const double width = left + kCell * static_cast<double>(columns.size()) + 10;
  const double height = top + kCell * static_cast<double>(rows.size()) + 10;
  html += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Fixed(width) +
          "\" height=\"" + Fixed(height) + "\" role=\"img\" aria-label=\"" +
          Escaped(title) + "\">\n";
  html += "<text x=\"" + Fixed(left) +
          "\" y=\"12\" class=\"axis\">new (columns) by old (rows)</text>\n";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const double x = left + kCell * static_cast<double>(c) + kCell / 2;
    // The label starts above the middle of its column and climbs to the right. The last ones can
    // pass the right edge of the drawing, where the overflow:visible of kStyle still lets them
    // show.
    html += "<text class=\"column\" transform=\"translate(" + Fixed(x) + "," +
            Fixed(top - 6) + ") rotate(-45)\">" + DrawnLabel(columns[c]).html +
            "</text>\n";
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const double y = top + kCell * static_cast<double>(r);
    html += "<text x=\"" + Fixed(left - 6) + "\" y=\"" +
            Fixed(y + kCell / 2 + 4) + "\" text-anchor=\"end\">" +
            DrawnLabel(rows[r]).html + "</text>\n";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // A pair that is not in `moves` is a cell of 0, which is drawn white and without a number.
      const auto found = moves.find({rows[r], columns[c]});
      const uint64_t count = found == moves.end() ? 0 : found->second;
      const bool same = rows[r] == columns[c];
      const double x = left + kCell * static_cast<double>(c);
      // data-old and data-new hold the key itself, empty when there is no value, while the title
      // says "(none)". Whatever reads the attributes can thus tell a missing value from a key that
      // happens to be spelled "(none)".
      html +=
          "<g class=\"cell\" data-old=\"" + Escaped(rows[r]) +
          "\" data-new=\"" + Escaped(columns[c]) + "\" data-count=\"" +
          Number(count) + "\"><title>" + Isolated(Escaped(Label(rows[r]))) +
          " &#8594; " + Isolated(Escaped(Label(columns[c]))) + ": " +
          CountAndShare(count, total) + " of the spells</title><rect x=\"" +
          Fixed(x) + "\" y=\"" + Fixed(y) + "\" width=\"" + Fixed(kCell - 2) +
          "\" height=\"" + Fixed(kCell - 2) + "\" fill=\"" +
          CellColour(count, same ? largestSame : largestMove, same) + "\"/>";
      if (count != 0) {
        html += "<text x=\"" + Fixed(x + kCell / 2 - 1) + "\" y=\"" +
                Fixed(y + kCell / 2 + 3) + "\" text-anchor=\"middle\">" +
                Number(count) + "</text>";
      }
      html += "</g>\n";
    }
  }
  html += "</svg>\n";
  HeatLegend(html, largestSame, largestMove);
  if (hidden != 0) {
    html += "<p class=\"more\" data-hidden=\"" + Number(hidden) + "\">" +
            Number(hidden) + " values with the fewest spells not drawn</p>\n";
  }
  html += "</section>\n";
}

// Unchanged spells are in the map too, as moves from a value to itself, and are counted here. The
// shares in a movement chart are therefore of all the spells, not only of those that moved.
uint64_t SumOf(const Moves& moves) {
  uint64_t total = 0;
  for (const auto& entry : moves) total += entry.second;
  return total;
}

// The largest moves as bars, each labelled "old \u2192 new", and how each
// label is drawn, the two values isolated apart.
struct MoveBars {
  Bars bars;
  // Runs parallel to `bars`: drawn[i] is the label of bars[i], so both have to be filled, cut and
  // ordered together.
  std::vector<Drawn> drawn;
};

// Leaves out the unchanged pairs and orders the rest by count. The sort is stable, so equal counts
// keep the order of the map, by old value and then by new, and equal figures give an equal chart.
MoveBars Movements(const Moves& moves) {
  std::vector<std::pair<std::pair<std::string, std::string>, uint64_t>> sorted;
  for (const auto& [move, count] : moves) {
    if (move.first != move.second) sorted.emplace_back(move, count);
  }
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const auto& a, const auto& b) { return a.second > b.second; });
  // The cut comes before the labels are made, so the two result lists have the same length.
  if (sorted.size() > kLargestMovements) sorted.resize(kLargestMovements);
  MoveBars result;
  for (const auto& [move, count] : sorted) {
    // This text is the bar's key, which BarChart escapes for the title and the data attribute. The
    // label in the chart has to come from `drawn`: cut as one text of 40 characters, a long old
    // value could push out the new one altogether.
    result.bars.emplace_back(
        Label(move.first) + " \u2192 " + Label(move.second), count);
    result.drawn.push_back(DrawnMove(move.first, move.second));
  }
  return result;
}

// The same `drawn` goes to ScaleOf and to BarChart. Without it in the first call, the room for
// labels would be reckoned from the keys cut to 40 characters, and a drawn move can be 83 long.
void MovementChart(std::string& html, const std::string& id,
                   const std::string& title, const Moves& moves) {
  const MoveBars movements = Movements(moves);
  BarChart(html, id, title, movements.bars, SumOf(moves),
           ScaleOf({&movements.bars}, &movements.drawn), &movements.drawn);
}

// Adds one row to the figures table. `name` and `title` go in without escaping, so they have to be
// literals free of markup. Without a total the share cell is empty but still written, which keeps
// the three columns in line.
void Figure(std::string& html, const char* name, const char* title,
            uint64_t value, uint64_t total = 0) {
  html += "<tr><th>" + std::string(title) + "</th><td data-figure=\"" + name +
          "\">" + Number(value) + "</td><td class=\"share\">" +
          Share(value, total) + "</td></tr>\n";
}

// Spells without a dominant service line are counted under the empty key of `dominant`; when the
// key is absent there were none.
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
  // `suffix` becomes part of the id and keeps the two sections of a comparison apart; it is not
  // escaped. `side` is heading text and is.
  html += "<section class=\"reasons\" id=\"no-service-line" + suffix +
          "\">\n<h2>Why spells got no service line" + Escaped(side) +
          "</h2>\n<p data-unassigned=\"" + Number(unassigned) +
          "\" data-with-errors=\"" + Number(group.unassignedWithErrors) +
          "\">" + Number(unassigned) + " of the " +
          Counted(group.answers, "answered spell", "answered spells") + " (" +
          Share(unassigned, group.answers) + ") got no dominant service line";
  // Closes the section and leaves, since a list of errors would explain nothing about these
  // spells.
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
  // 40 unassigned spells with 25 in error leave 15 here. The subtraction above is clamped because
  // the counts are unsigned and would wrap around below 0.
  if (withoutErrors != 0) {
    html += "; the other " + Number(withoutErrors) +
            " have no error: their codes are valid, and no rule of the "
            "reference data gave them a service line";
  }
  html += ". The errors of the run:</p>\n<ul>\n";
  // These are the counts of the episode-errors chart, for the whole run, so they need not add up
  // to the unassigned spells named above.
  const Bars episodeErrors = Largest(group.episodeErrors);
  // The episode errors already listed. It prevents a second line for the same error and tells the
  // closing note which ones are left. Spell errors are not entered, so that one with the same text
  // does not hide an episode error.
  std::set<std::string> shown;
  // Writes one list line and records its key. The data-normalisable attribute and the hint about
  // --normalise-codes appear only when that option would save at least one episode.
  auto episodeLine = [&](const std::string& key, uint64_t episodes) {
    shown.insert(key);
    const auto found = group.normalisable.find(key);
    const uint64_t saved =
        found == group.normalisable.end() ? 0 : found->second;
    html += "<li data-error=\"" + Escaped(key) + "\" data-episodes=\"" +
            Number(episodes) + "\"";
    if (saved != 0) {
      html += " data-normalisable=\"" + Number(saved) + "\"";
    }
    html += ">" + Counted(episodes, "episode has", "episodes have") +
            " the error \u201c" + Isolated(Escaped(key)) + "\u201d";
    if (saved != 0) {
      html += "; " + Number(saved) +
              " of them would validate with <code>--normalise-codes</code>";
    }
    html += "</li>\n";
  };
  for (std::size_t i = 0; i < episodeErrors.size() && i < kMostReasons; ++i) {
    episodeLine(episodeErrors[i].first, episodeErrors[i].second);
  }
  // Errors that --normalise-codes would save are named however few.
  for (const auto& [key, count] : group.normalisable) {
    // Skips the errors listed in the first loop and those the option would not save at all.
    if (count == 0 || shown.count(key) != 0) continue;
    const auto found = group.episodeErrors.find(key);
    // An error known only to `normalisable` takes its episode count from there, and a lower count
    // in episodeErrors is raised to it. The line can then never say that more episodes would be
    // saved than have the error.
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
  // Counts the spell errors past the tenth, then adds the episode errors without a line. With 12
  // spell errors and 14 episode errors, one of the last four listed for --normalise-codes, that is
  // 2 + 3 = 5.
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

// Episode errors are shown as shares of the episodes, the other charts as shares of the answered
// spells. The spell-error chart is left out when it would be empty, while the other charts then
// say "none".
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
  // The bars share a scale of counts, but each percentage is of its own side's total, so two bars
  // of equal length can carry different percentages.
  const BarScale scale = ScaleOf({&old, &next});
  html += "<div class=\"pair\">\n";
  BarChart(html, id + "-old", title + ", old reference data", old, oldTotal,
           scale);
  BarChart(html, id + "-new", title + ", new reference data", next, nextTotal,
           scale);
  html += "</div>\n";
}

// Goes from the differences to the full picture: first the moves of both dominant values, then
// what was gained and lost, and last the figures of each folder side by side. The ids differ from
// chart to chart, the paired ones by "-old" and "-new".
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
  // One scale lets gains and losses be compared by eye. The total of 0 passed with it makes the
  // bars show counts alone.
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

  // The first group is taken as the old reference data and the last as the new, so the order in
  // which the groups are filled matters, and the list must not be empty.
  const GroupFigures& old = figures.groups.front();
  const GroupFigures& next = figures.groups.back();
  html +=
      "<h2 class=\"part\">Each folder's figures</h2>\n<p class=\"note\">The "
      "old reference data on the left, the new on the right; each pair of "
      "charts is drawn to one scale.</p>\n";
  // NoServiceLine writes nothing for a side that has no such spells; this test avoids a wrapper
  // with nothing in it when that holds for both.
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
  // One side with spell errors is enough. The other chart then says "none", so the reader can see
  // which side has them.
  if (!old.spellErrors.empty() || !next.spellErrors.empty()) {
    ChartPair(html, "spell-errors", "Spell errors, by field and message",
              Largest(old.spellErrors), old.answers, Largest(next.spellErrors),
              next.answers);
  }
}

// When, with what and on what the run was made.
void RunTable(std::string& html, const RunFigures& figures) {
  // Decides only whether the reference rows are marked old and new.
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
  // DescribeModule fills infoVersion only when the module's two sources disagree about the
  // version, so the remark appears just in that case.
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
    for (const AnswerOption& option : figures.options) {
      // An empty value marks a switch: its name stands alone, and data-value is written but empty.
      html += "<li data-option=\"" + Escaped(option.name) + "\" data-value=\"" +
              Escaped(option.value) + "\"><code>" + Escaped(option.name) +
              (option.value.empty() ? "" : " " + Escaped(option.value)) +
              "</code></li>";
    }
    html += "</ul>";
  }
  html += "</td></tr>\n";
  const char* sides[] = {"old ", "new "};
  for (std::size_t i = 0; i < figures.references.size(); ++i) {
    const ReferenceVersion& reference = figures.references[i];
    // In a comparison the references have to be listed old first, then new. The remainder keeps
    // the index within the two words however long the list is.
    html += std::string("<tr data-run=\"reference\"><th>") +
            (comparing ? sides[i % 2] : "") + "reference data</th><td><code>" +
            Escaped(reference.folder) + "</code>, <code data-fingerprint=\"" +
            Escaped(reference.fingerprint) + "\">" +
            Escaped(reference.fingerprint) + "</code></td></tr>\n";
  }
  html += "</table>\n";
}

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

// Builds the whole page in memory, from the head through the run table and the figures to the
// charts. It calls front() on `figures.groups` for `group` as well as for `compare`, so there must
// be at least one entry even after a run that stopped early. Text from the run passes through
// Escaped on its way in; literals do not.
std::string ReportPage(const RunFigures& figures) {
  const bool comparing = figures.command == "compare";
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
      "charset=\"utf-8\">\n<title>orvane " +
      Escaped(figures.command) + ": " + Escaped(figures.input) +
      "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  html += "<h1>orvane " + Escaped(figures.command) + ": " +
          Escaped(figures.input) + "</h1>\n";
  // Stands above the tables, so that nobody reads the figures as complete before seeing that the
  // run stopped.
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
  // The only group of a `group` run, and the old side of a `compare` run, whose spells and
  // episodes are the totals for the shares below.
  const GroupFigures& old = figures.groups.front();
  Figure(html, "spells", "spells read", old.spells);
  Figure(html, "episodes", "episodes read", old.episodes);
  Figure(html, "problems", "spells with problems", old.problems, old.spells);
  if (comparing) {
    const CompareFigures& compare = figures.compare;
    Figure(html, "compared", "spells compared", compare.compared, old.spells);
    // Unsigned, so `changed` must not exceed `compared`: 200 compared with 30 changed gives 170,
    // shown as 85.0%.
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

// Gives the time of the run as text in UTC, such as "1970-01-02T00:00:00Z" for a SOURCE_DATE_EPOCH
// of 86400. With that variable set, repeated runs carry the same date. A value that cannot be used
// does not fail the run: a message goes to `messages` and the clock is used.
std::string RunDate(std::FILE* messages) {
  std::time_t when = std::time(nullptr);
  const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
  // A variable that is set but empty counts as not set, without a message.
  if (fixed != nullptr && *fixed != '\0') {
    const std::string_view text(fixed);
    long long seconds = 0;
    // from_chars stops at the first character that does not fit and takes neither leading spaces
    // nor a plus sign, so `end` has to be compared with the end of the text: "12x" parses as 12
    // and is refused below.
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Up to the last second of 9999, so that the year keeps four digits.
    constexpr long long kLatest = 253402300799;
    // The minus sign is tested on the text itself, which refuses "-0" along with the negative
    // numbers.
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
  std::tm utc{};
  char date[32] = "";
  // If the time cannot be broken down, `date` stays empty and an empty text is returned.
  if (gmtime_r(&when, &utc) != nullptr) {
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
  }
  return date;
}

// Lists the options that were set or differ from their defaults, in a fixed order, so that equal
// options give equal rows in the run table. An option that changes the answers has to be added
// here by hand to appear in the report.
std::vector<AnswerOption> AnswerOptions(const GroupOptions& options) {
  // A default-made object supplies the values to compare with, so a changed default needs no
  // change here.
  const GroupOptions defaults;
  std::vector<AnswerOption> shown;
  if (!options.format.empty()) shown.push_back({"--format", options.format});
  if (options.spellKey != defaults.spellKey) {
    shown.push_back({"--spell-key", options.spellKey});
  }
  if (!options.columnsFile.empty()) {
    shown.push_back({"--columns", options.columnsFile});
  }
  // One entry per rule, in the order given, unlike the extra items, which are joined into one.
  for (const std::string& rule : options.columnRules) {
    shown.push_back({"--column", rule});
  }
  if (options.acceptHeaderMismatch) {
    shown.push_back({"--accept-header-mismatch", ""});
  }
  if (options.unsorted) shown.push_back({"--unsorted", ""});
  if (!options.extraItems.empty()) {
    // Commas go between the items only: two items A and B become "A,B".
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

// Collects the module's name, version and path for the run table. The version comes from the CS_
// calls; the Info record supplies the name and is checked against that version.
ModuleVersion DescribeModule(const host::PluginModule& module) {
  ModuleVersion version;
  version.path = module.path();
  version.versionMjr = module.CS_VersionMjr();
  version.versionMnr = module.CS_VersionMnr();
  PluginInfo info{};
  // The record is used only when the call hands back the very address it was given; otherwise the
  // name falls to CS_PluginName below, and infoVersion stays empty.
  if (module.Info(&info) == &info) {
    if (info.pluginName != nullptr) version.name = info.pluginName;
    // Stored only on a difference: 2.1 from the calls and 2.0 in the record give "2.0", while
    // equal versions leave it empty and the report silent.
    if (info.versionMjr != version.versionMjr ||
        info.versionMnr != version.versionMnr) {
      version.infoVersion = std::to_string(info.versionMjr) + "." +
                            std::to_string(info.versionMnr);
    }
  }
  // Reached with an empty name when the record was not used or held no name. If this source is
  // null too, the name stays empty.
  if (version.name.empty() && module.CS_PluginName() != nullptr) {
    version.name = module.CS_PluginName();
  }
  return version;
}

}  // namespace orvane::cli
