/*
 * Turns counts into HTML sections with inline SVG, appended to the caller's string. For bars, a
 * scale is worked out first, over one chart or several that are to be compared, and the drawing
 * then measures labels and bars against it. For moves between old and new values, one ordered list
 * serves as both rows and columns, and the largest unchanged and largest moved counts set the
 * colours of the cells and of the legend below. Both kinds are capped, with a note for what is
 * left out, and long labels are cut where they are drawn.
 */
#include "tools/io/report_charts.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "tools/io/report_text.h"
#include "tools/io/shown_text.h"

namespace orvane::cli::report {
namespace {

// Bars and heat-map rows beyond these are counted in a note, not drawn.
constexpr std::size_t kMostBars = 50;
constexpr std::size_t kMostHeatValues = 30;

}  // namespace

namespace {

// Labels longer than this are drawn cut, ending in an ellipsis.
constexpr std::size_t kLongestLabel = 40;

// Roughly how wide a label is drawn, in pixels, for laying out the charts.
double TextWidth(const Drawn& drawn) {
  return 7.0 * static_cast<double>(drawn.characters);
}

// The labels of `bars` as drawn: each key's own, unless `drawn` gives them.
std::vector<Drawn> Labels(const Bars& bars, const std::vector<Drawn>* drawn) {
  // Taken by position: there must be a label for each of the first min(size, 50) bars, as ScaleOf
  // and BarChart index them that far.
  if (drawn != nullptr) return *drawn;
  std::vector<Drawn> labels;
  const std::size_t shown = std::min(bars.size(), kMostBars);
  for (std::size_t i = 0; i < shown; ++i) {
    labels.push_back(DrawnLabel(bars[i].first));
  }
  return labels;
}

}  // namespace

// Cuts the text before escaping it for HTML, so that the cut cannot fall inside an entity, and
// adds the isolates last, so that the closing one is neither lost nor counted.
Drawn DrawnLabel(const std::string& key) {
  const std::string shown = ShownText(Label(key));
  Drawn drawn;
  std::size_t end = 0;
  // Each turn steps over one character and counts it, so `end` stays on a character boundary.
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
  // Exactly 40 characters fit uncut. With 41 plain letters the loop stops at end = 40, `last` is
  // 39, and the label is 39 letters and the ellipsis: 40 drawn, as counted.
  if (end < shown.size()) {
    // The last character drawn gives its place to the ellipsis.
    std::size_t last = end - 1;
    // Goes back over continuation bytes to the lead byte, so that substr does not split a
    // character.
    while (last > 0 &&
           (static_cast<unsigned char>(shown[last]) & 0xC0u) == 0x80u) {
      --last;
    }
    cut = shown.substr(0, last) + "\u2026";
  }
  drawn.html = Isolated(Escaped(cut));
  return drawn;
}

// The 3 is the arrow and the spaces beside it. Two cut labels make 40 + 40 + 3 = 83 characters, so
// the limit holds for each side, not for the whole.
Drawn DrawnMove(const std::string& from, const std::string& to) {
  const Drawn a = DrawnLabel(from);
  const Drawn b = DrawnLabel(to);
  return {a.html + " \u2192 " + b.html, a.characters + b.characters + 3};
}

// Measures the bars that will be drawn, not those past the cap. The fields start at 1 and 60, so
// empty charts or zero counts still give a `largest` to divide by.
BarScale ScaleOf(std::initializer_list<const Bars*> charts,
                 const std::vector<Drawn>* drawn) {
  BarScale scale;
  for (const Bars* bars : charts) {
    const std::size_t shown = std::min(bars->size(), kMostBars);
    // One `drawn` serves all the charts: its entry i labels bar i in each of them.
    const std::vector<Drawn> labels = Labels(*bars, drawn);
    for (std::size_t i = 0; i < shown; ++i) {
      // A label of 6 characters needs 7 * 6 + 12 = 54 pixels and leaves the minimum of 60; one of
      // 10 needs 82 and raises it.
      scale.labelWidth = std::max(scale.labelWidth, TextWidth(labels[i]) + 12);
      scale.largest = std::max(scale.largest, (*bars)[i].second);
    }
  }
  return scale;
}

// The scale's `largest` must be at least the count of each bar drawn, as ScaleOf gives for these
// bars; with a smaller one a bar would run past its room into the space for the counts.
void BarChart(std::string& html, const std::string& id,
              const std::string& title, const Bars& bars, uint64_t total,
              const BarScale& scale, const std::vector<Drawn>* drawn) {
  html += "<section class=\"chart\" id=\"" + id + "\">\n<h2>" + Escaped(title) +
          "</h2>\n";
  if (bars.empty()) {
    html += "<p class=\"empty\">none</p>\n</section>\n";
    return;
  }
  const std::size_t shown = std::min(bars.size(), kMostBars);
  const std::vector<Drawn> labels = Labels(bars, drawn);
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
    // With a largest of 40, a count of 10 is 360 * 10 / 40 = 90 pixels long. The minimum of 1
    // keeps small counts visible: 1 of 1000 would be 0.36.
    const double length = std::max(1.0, kBarRoom * static_cast<double>(count) /
                                            static_cast<double>(scale.largest));
    const std::string shownCount = CountAndShare(count, total);
    // The attribute and the title take the whole key, while the text element below takes the label
    // from `labels`, which may be cut or given by the caller.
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

void BarChart(std::string& html, const std::string& id,
              const std::string& title, const Bars& bars, uint64_t total) {
  BarChart(html, id, title, bars, total, ScaleOf({&bars}));
}

namespace {

// The values of both sides of the moves, those with most spells first: rows
// and columns share one order, so that the unchanged spells are the diagonal.
std::vector<std::string> Values(const Moves& moves) {
  // An unchanged move counts for both its sides. With HRT08 to HRT08 10 and HRT08 to CAN23 30,
  // HRT08 has 10 + 10 + 30 = 50 and CAN23 has 30, so HRT08 comes first. A value seen on one side
  // alone still gets a row and a column.
  Counts totals;
  for (const auto& [move, count] : moves) {
    totals[move.first] += count;
    totals[move.second] += count;
  }
  std::vector<std::string> values;
  for (const auto& entry : Largest(totals)) values.push_back(entry.first);
  return values;
}

}  // namespace

namespace {

// A heat-map cell's colour: white for none, growing to the side's full
// colour (blue for the unchanged diagonal, orange for moves) on a
// logarithmic scale that reaches it at the side's largest count.
std::string CellColour(uint64_t count, uint64_t largest, bool same) {
  // The largest count has a share of 1, and the max keeps the divisor above 0. A move of 10 with a
  // largest of 30 has log 11 / log 31, about 0.70, and so rgb(237,150,94).
  const double share =
      count == 0
          ? 0
          : std::log1p(static_cast<double>(count)) /
                std::log1p(static_cast<double>(std::max<uint64_t>(largest, 1)));
  const int red = same ? static_cast<int>(255 - 200 * share)
                       : static_cast<int>(255 - 25 * share);
  const int green = same ? static_cast<int>(255 - 120 * share)
                         : static_cast<int>(255 - 150 * share);
  const int blue = same ? static_cast<int>(255 - 20 * share)
                        : static_cast<int>(255 - 230 * share);
  return "rgb(" + std::to_string(red) + "," + std::to_string(green) + "," +
         std::to_string(blue) + ")";
}

}  // namespace

namespace {

// The counts a legend row shows: none, 1, the largest, and up to three
// between, evenly spaced on the cells' logarithmic scale.
std::vector<uint64_t> LegendSteps(uint64_t largest) {
  // Expects a largest of at least 1; HeatLegend sees to that by leaving out a side without spells.
  std::vector<uint64_t> steps = {0, 1};
  const double top = std::log1p(static_cast<double>(largest));
  for (int k = 1; k <= 3; ++k) {
    // Undoes the logarithm at one, two and three quarters of the scale. For 30 this gives 1, 5 and
    // 12; the 1 is there already, so the steps are 0, 1, 5, 12, 30.
    const auto step =
        static_cast<uint64_t>(std::llround(std::expm1(top * k / 4)));
    // Keeps the list strictly rising, as rounding repeats steps when the largest is small: for 1
    // the legend is just 0, 1.
    if (step > steps.back() && step < largest) steps.push_back(step);
  }
  if (largest > steps.back()) steps.push_back(largest);
  return steps;
}

}  // namespace

namespace {

// What the colours of a heat map mean: one row of swatches for the
// unchanged diagonal and one for the moves, each on its own scale.
void HeatLegend(std::string& html, uint64_t largestSame, uint64_t largestMove) {
  struct Row {
    const char* side;
    const char* label;
    uint64_t largest;
    bool same;
  };
  std::vector<Row> rows;
  if (largestSame != 0) {
    rows.push_back({"unchanged", "unchanged (diagonal)", largestSame, true});
  }
  if (largestMove != 0) {
    rows.push_back({"moved", "moved", largestMove, false});
  }
  constexpr double kLabel = 150;
  constexpr double kStep = 56;
  constexpr double kRow = 40;
  // The side with more steps sets the width for both: 5 steps need 150 + 56 * 5 + 10 = 440.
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
    const double y = kRow * static_cast<double>(r) + 2;
    html +=
        "<text x=\"0\" y=\"" + Fixed(y + 13) + "\">" + row.label + "</text>\n";
    const std::vector<uint64_t> steps = LegendSteps(row.largest);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const double x = kLabel + kStep * static_cast<double>(i);
      // The fill comes from CellColour with the row's own largest, as for the cells, so a swatch
      // matches a cell of that count.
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

}  // namespace

void HeatMap(std::string& html, const std::string& id, const std::string& title,
             const Moves& moves) {
  html += "<section class=\"chart heat\" id=\"" + id + "\">\n<h2>" +
          Escaped(title) + "</h2>\n";
  if (moves.empty()) {
    html += "<p class=\"empty\">none</p>\n</section>\n";
    return;
  }
  // Ordered by spells, so cutting the end drops the values with the fewest: of 35, 5 are hidden.
  // The columns must stay the same list, or the unchanged spells would leave the diagonal.
  std::vector<std::string> rows = Values(moves);
  std::vector<std::string> columns = rows;
  const std::size_t hidden =
      rows.size() > kMostHeatValues ? rows.size() - kMostHeatValues : 0;
  rows.resize(rows.size() - hidden);
  columns.resize(rows.size());
  uint64_t largestMove = 0;
  uint64_t largestSame = 0;
  uint64_t total = 0;
  // Runs over the moves of hidden values too, so that the shares in the titles are of the whole
  // and not of the part drawn.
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
    // Turned by 45 degrees, a text is about 0.71 of its length high; 40 characters get 280 * 0.72
    // + 12 = 213.6.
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
      // The key is old, then new, like row and column. A pair that did not occur is not in the map
      // and becomes a white cell without a number.
      const auto found = moves.find({rows[r], columns[c]});
      const uint64_t count = found == moves.end() ? 0 : found->second;
      const bool same = rows[r] == columns[c];
      const double x = left + kCell * static_cast<double>(c);
      // The data attributes keep an empty value empty, while the title says (none) for it.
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
  // Needs the same two maxima that coloured the cells, or the swatches would not match them.
  HeatLegend(html, largestSame, largestMove);
  if (hidden != 0) {
    html += "<p class=\"more\" data-hidden=\"" + Number(hidden) + "\">" +
            Number(hidden) + " values with the fewest spells not drawn</p>\n";
  }
  html += "</section>\n";
}

}  // namespace orvane::cli::report
