/*
 * Works out the order of the columns that feed one multi-valued item. Column indices are grouped
 * by item name, sorted within each group, and the place in the sorted group becomes the rank.
 * Ranks are written only after every group has passed both checks, so a refusal changes no column.
 */
#include "tools/io/numbered_columns.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "tools/io/column_names.h"

namespace orvane::cli {
namespace {

// The digits without their leading zeros, so that numbers of any length
// compare by value: "01" and "1" are one number.
std::string_view Value(std::string_view digits) {
  // Zeros alone keep their last digit, so "00" gives "0". The text must not be empty, or size() -
  // 1 would wrap.
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? digits.substr(digits.size() - 1)
                                         : digits.substr(first);
}

bool Before(std::string_view a, std::string_view b) {
  a = Value(a);
  b = Value(b);
  // Without leading zeros the longer number is the larger: 9 comes before 10 by length, where
  // plain text order would reverse them.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string Described(const std::vector<CsvColumn>& columns, std::size_t i) {
  return std::to_string(i + 1) + " \"" + columns[i].header + "\"";
}

}  // namespace

std::string OrderNumberedColumns(std::vector<CsvColumn>& columns) {
  std::map<std::string, std::vector<std::size_t>> items;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].role == CsvColumn::Role::Multi) {
      items[columns[i].name].push_back(i);
    }
  }
  for (auto& [item, members] : items) {
    // A column named as the item is its first value only when it stands
    // before the numbered ones: after them it may as well be the last.
    for (std::size_t at = 1; at < members.size(); ++at) {
      // The members still stand in column order here. Once this loop ends, at most one has no
      // number, and it is the first.
      const CsvColumn& own = columns[members[at]];
      if (!own.number.empty()) continue;
      return "column " + Described(columns, members[at]) + " gives \"" + item +
             "\" a value without a number after column " +
             Described(columns, members[0]) +
             ", so the order of its values cannot be told; move it before "
             "the numbered columns, or give it a number with --column " +
             column_names::ShellWord(own.header + "=" + item + "_0");
    }
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) {
                       const std::string& x = columns[a].number;
                       const std::string& y = columns[b].number;
                       if (x.empty() || y.empty())
                         return x.empty() && !y.empty();
                       return Before(x, y);
                     });
    // Sorting made equal numbers neighbours: 01, 2, 1 became 01, 1, 2, so comparing each with the
    // one before finds every repeat.
    for (std::size_t at = 1; at < members.size(); ++at) {
      const CsvColumn& earlier = columns[members[at - 1]];
      const CsvColumn& later = columns[members[at]];
      // Only the earlier number can be empty, since the unnumbered column sorts first.
      if (earlier.number.empty() ||
          Value(earlier.number) != Value(later.number)) {
        continue;
      }
      const auto [first, second] = std::minmax(members[at - 1], members[at]);
      return "columns " + Described(columns, first) + " and " +
             Described(columns, second) + " are both value " +
             std::string(Value(later.number)) + " of \"" + item +
             "\", so the order of its values cannot be told; rename one of "
             "them, or leave one out with --column " +
             column_names::ShellWord(columns[second].header + "=");
    }
  }
  // Ranks count from 0 without gaps: numbers 1, 5 and 10 get ranks 0, 1 and 2.
  for (const auto& [item, members] : items) {
    for (std::size_t at = 0; at < members.size(); ++at) {
      columns[members[at]].rank = at;
    }
  }
  return std::string();
}

}  // namespace orvane::cli
