/*
 * Decides whether a header, read through the caller's column rules, fits the fields of a mode, and
 * if not, what to tell the user. CheckHeader plans and judges the header once, and returns early
 * when it fits and the key column is found. Otherwise FindFix searches the shipped mappings for
 * rules that would make it fit, and MismatchLine puts the outcome in words. One Planner serves all
 * of these, and the trials run on fresh mappings, so the caller's own is left as it was.
 */
#include "tools/io/header_check.h"

#include <string>
#include <vector>

#include "tools/io/column_names.h"
#include "tools/io/header_planner.h"

namespace orvane::cli {
namespace {

using column_names::ShellWord;
using header_planning::Planned;
using header_planning::Planner;

// The fix for a header that does not fit: the shipped mapping (or none) and
// the rules with which it fits, fewest first, tried before they are offered;
// else the shipped mapping with rules for most of its columns, to point at.
struct Fix {
  std::string rules;
  // Points into the caller's list of shipped mappings, so it is good only while that list lives;
  // null when none has a rule for a column.
  const ShippedMapping* most = nullptr;
  std::size_t mostRuled = 0;
};

Fix FindFix(const Planner& planner, const ColumnMapping& mapping,
            const std::vector<ShippedMapping>& shipped) {
  Fix found;
  std::string& fix = found.rules;
  std::size_t fewest = 0;
  // Option 0 tries the caller's rules alone and option n adds shipped[n - 1], so three shipped
  // mappings make four trials.
  for (std::size_t option = 0; option <= shipped.size(); ++option) {
    const ShippedMapping* base = option == 0 ? nullptr : &shipped[option - 1];
    ColumnMapping combined;
    if (base != nullptr) {
      combined.AddAll(base->mapping);
      const std::size_t ruled = planner.Ruled(base->mapping);
      // Noted before the trial can be given up, so that a mapping that does not fit can still be
      // pointed at.
      if (ruled > found.mostRuled) {
        found.mostRuled = ruled;
        found.most = base;
      }
    }
    combined.AddAll(mapping);
    Planned tried = planner.Plan(combined);
    if (!tried.error.empty()) continue;
    const Planner::Verdict first = planner.Judge(tried);
    if (!first.mendable) continue;
    std::string unused;
    for (const std::string& rule : first.rules) combined.Add(rule, unused);
    // Planned and judged afresh with the proposed rules, since only a combination that then fits
    // may be offered.
    Planned mended = planner.Plan(combined);
    if (!mended.error.empty() || !mended.keyFound) continue;
    if (planner.Judge(mended).mismatch) continue;
    const std::size_t cost = first.rules.size() + (base != nullptr ? 1 : 0);
    // An empty fix means none was found yet. On a tie the earlier option stays: three rules alone
    // cost 3, and a later shipped mapping with two rules, also 3, does not replace them.
    if (!fix.empty() && cost >= fewest) continue;
    fewest = cost;
    fix =
        base != nullptr ? "--columns " + ShellWord(base->path) : std::string();
    for (const std::string& rule : first.rules) {
      fix += (fix.empty() ? "--column " : " --column ") + ShellWord(rule);
    }
  }
  return found;
}

// The line that says the header does not fit, whether it was grouped all the
// same, and what would make it fit.
std::string MismatchLine(const Planner& planner, const Fix& found,
                         const ModeFields& fields, bool keyFound,
                         bool accepting) {
  std::string line = "the header does not fit mode " + fields.mode;
  // Accepting a mismatch does not help without the key column, as the rows could not be told apart
  // by spell.
  const bool grouped = accepting && keyFound;
  if (grouped) {
    line += ", grouped all the same as --accept-header-mismatch asks; ";
  } else if (found.rules.empty()) {
    std::string names;
    for (const std::string& name : fields.names) {
      names += (names.empty() ? "" : ", ") + name;
    }
    line += " (its fields: " + names + "), so nothing was grouped; ";
  } else {
    line += ", so nothing was grouped; ";
  }
  if (found.rules.empty()) {
    line += "name the columns with --columns FILE or --column FROM=TO";
    if (found.most != nullptr) {
      line += " (" + found.most->path + " has rules for " +
              std::to_string(found.mostRuled) + " of its " +
              std::to_string(planner.width()) + " columns)";
    }
  } else {
    line += found.rules + " reads it";
  }
  if (keyFound && !grouped) {
    line += ", or group anyway with --accept-header-mismatch";
  }
  return line;
}

}  // namespace

HeaderPlan CheckHeader(const std::vector<std::string>& header,
                       const ColumnMapping& mapping,
                       const std::string& keyColumn, const ModeFields& fields,
                       const std::vector<ShippedMapping>& shipped,
                       bool accepting) {
  const Planner planner(header, keyColumn, fields, shipped);
  Planned plan = planner.Plan(mapping);
  HeaderPlan result;
  result.notes = plan.notes;
  if (!plan.error.empty()) {
    result.error = plan.error;
    return result;
  }
  const Planner::Verdict verdict = planner.Judge(plan);
  // Moved out only after Judge has read the plan; from here on just its keyFound is used.
  result.columns = std::move(plan.columns);
  result.lines = verdict.lines;
  result.mismatch = verdict.mismatch;
  if (!verdict.mismatch && plan.keyFound) return result;
  const Fix found = FindFix(planner, mapping, shipped);
  const std::string line =
      MismatchLine(planner, found, fields, plan.keyFound, accepting);
  result.lines.push_back(line);
  // Only a missing key is an error here. A mismatch with the key found is left to the caller,
  // through mismatch and the added line.
  if (!plan.keyFound) result.error = line;
  return result;
}

}  // namespace orvane::cli
