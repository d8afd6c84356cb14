#ifndef ORVANE_TOOLS_IO_REPORT_CHARTS_H_
#define ORVANE_TOOLS_IO_REPORT_CHARTS_H_

// The report's charts, drawn as inline SVG: bars and heat maps.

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

// One scale for every chart of `charts`.
BarScale ScaleOf(std::initializer_list<const Bars*> charts);

// A chart of `bars`, each with its share of `total` (none when 0).
void BarChart(std::string& html, const std::string& id,
              const std::string& title, const Bars& bars, uint64_t total,
              const BarScale& scale);

// A chart on a scale of its own.
void BarChart(std::string& html, const std::string& id,
              const std::string& title, const Bars& bars, uint64_t total);

// Rows the old values, columns the new; a cell's colour grows with its
// spells, the unchanged diagonal in blue, the moves in orange.
void HeatMap(std::string& html, const std::string& id, const std::string& title,
             const Moves& moves);

}  // namespace orvane::cli::report

#endif  // ORVANE_TOOLS_IO_REPORT_CHARTS_H_
