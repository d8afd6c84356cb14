#ifndef ORVANE_TOOLS_IO_REPORT_CHARTS_H_
#define ORVANE_TOOLS_IO_REPORT_CHARTS_H_

// The report's charts, drawn as inline SVG: bars and heat maps.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/io/run_figures.h"

namespace orvane::cli::report {

// Labelled counts, drawn in their order.
using Bars = std::vector<std::pair<std::string, uint64_t>>;

// What a bar's length is measured against, and the room left for the
// labels: charts that are to be compared share one.
struct BarScale {
  uint64_t largest = 1;
  double labelWidth = 60;
};

// A label as a chart draws it: shown (shown_text.h), cut to 40
// characters with an ellipsis, isolated (Isolated); the whole label is in
// the bar's title and its data attribute. `characters` is how many are
// drawn, for the layout.
struct Drawn {
  std::string html;
  std::size_t characters = 0;
};
Drawn DrawnLabel(const std::string& key);
// "old \u2192 new", each value drawn and isolated on its own.
Drawn DrawnMove(const std::string& from, const std::string& to);

// One scale for every chart of `charts`, whose labels are drawn as `drawn`
// says, or each as its key.
BarScale ScaleOf(std::initializer_list<const Bars*> charts,
                 const std::vector<Drawn>* drawn = nullptr);

// A chart of `bars`, each with its share of `total` (none when 0), labelled
// as `drawn` says (one for each bar drawn), or each by its key.
void BarChart(std::string& html, const std::string& id,
              const std::string& title, const Bars& bars, uint64_t total,
              const BarScale& scale, const std::vector<Drawn>* drawn = nullptr);

// A chart on a scale of its own.
void BarChart(std::string& html, const std::string& id,
              const std::string& title, const Bars& bars, uint64_t total);

// Rows the old values, columns the new; a cell's colour grows with its
// spells, the unchanged diagonal in blue, the moves in orange.
void HeatMap(std::string& html, const std::string& id, const std::string& title,
             const Moves& moves);

}  // namespace orvane::cli::report

#endif  // ORVANE_TOOLS_IO_REPORT_CHARTS_H_
