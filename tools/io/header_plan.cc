/*
 * Turns a header into a plan: the columns' roles and names, the fields they supply and the columns
 * the mode has no field for. Plan renames the headers under the mapping, finds the key, settles
 * the name each column is sent under, gives roles by that name and gathers what is left unread
 * last. The steps pass each other vectors indexed by column position, and the column count stands
 * for "no key". An error ends the plan early, so `supplied` and `unread` are then empty.
 */
#include <algorithm>
#include <map>

#include "tools/io/header_planner.h"
#include "tools/io/numbered_columns.h"

namespace orvane::cli::header_planning {

Planned Planner::Plan(const ColumnMapping& mapping) const {
  Planned plan;
  const std::size_t count = headers.size();
  plan.columns.assign(count, CsvColumn());
  std::vector<std::string> names(count);
  std::vector<bool> leftOut(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    plan.columns[i].header = headers[i];
    names[i] = headers[i];
    if (headers[i].empty() || mapping.empty()) continue;
    const ColumnMapping::Match match = mapping.Rename(headers[i]);
    names[i] = match.name;
    // A rule that renames to nothing drops the column. `leftOut` keeps that apart from a column
    // without a name in the file, since only the latter earns a note.
    leftOut[i] = match.ruled && match.name.empty();
  }
  // The key is settled before the field names, so that its column takes no part in the contest for
  // a field.
  const std::size_t key = KeyColumn(names, leftOut);
  plan.keyFound = key != count;
  const std::vector<std::string> sent = SentNames(names, leftOut, key);
  if (!Assign(plan, sent, leftOut, key)) return plan;
  plan.error = OrderNumberedColumns(plan.columns);
  if (!plan.error.empty()) return plan;
  FindUnread(plan);
  return plan;
}

// A rule that leaves its column out counts as well.
std::size_t Planner::Ruled(const ColumnMapping& mapping) const {
  std::size_t ruled = 0;
  for (const std::string& header : headers) {
    if (!header.empty() && mapping.Rename(header).ruled) ++ruled;
  }
  return ruled;
}

std::vector<std::string> Planner::SentNames(
    const std::vector<std::string>& names, const std::vector<bool>& leftOut,
    std::size_t key) const {
  const std::size_t count = headers.size();
  // Fields that some column names exactly. A case variant beside one must keep its own spelling,
  // or Assign would refuse the header for two columns of one name.
  std::set<std::string> exactFields;
  for (std::size_t i = 0; i < count; ++i) {
    if (!leftOut[i] && all.count(names[i]) != 0) exactFields.insert(names[i]);
  }
  // A field's name case aside reads a column only when no other column
  // would be read so too.
  std::vector<std::string> resolved(count);
  std::map<std::string, std::size_t> claims;
  for (std::size_t i = 0; i < count; ++i) {
    if (leftOut[i] || i == key) continue;
    resolved[i] = Resolved(names[i], exactFields);
    // Only respelt names are claims. AGE and age both resolve to a field Age, which makes two
    // claims, so each keeps its own spelling below instead of clashing.
    if (resolved[i] != names[i]) ++claims[resolved[i]];
  }
  std::vector<std::string> sent(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (leftOut[i]) continue;
    sent[i] = i == key ? keyColumn
              : claims[resolved[i]] > 1 && resolved[i] != names[i]
                  ? names[i]
                  : resolved[i];
  }
  return sent;
}

bool Planner::Assign(Planned& plan, const std::vector<std::string>& sent,
                     const std::vector<bool>& leftOut, std::size_t key) const {
  const std::size_t count = headers.size();
  // Two columns of one name would both be sent under it, and the later
  // cell would replace the earlier one without a word.
  std::map<std::string, std::size_t> firstColumn;
  for (std::size_t i = 0; i < count; ++i) {
    CsvColumn& column = plan.columns[i];
    if (leftOut[i]) continue;
    const std::string& name = sent[i];
    if (name.empty()) {
      plan.notes.push_back("column " + std::to_string(i + 1) +
                           " has no name; its cells are not sent");
      continue;
    }
    // A failed emplace leaves the earlier entry alone, so `first` still holds the first column of
    // that name. Positions count from 0 and the message from 1: 1 and 4 are said as "columns 2 and
    // 5".
    const auto [first, added] = firstColumn.emplace(name, i);
    if (!added) {
      plan.error = "columns " + std::to_string(first->second + 1) + " and " +
                   std::to_string(i + 1) + " are both named \"" + name +
                   "\": the later cell would silently replace the earlier "
                   "one; rename one of them";
      return false;
    }
    std::string base;
    std::string digits;
    // The order of the tests matters: a multi-valued field whose own name ends in a number must
    // match whole before a number is split off. A base that is no field still makes a family
    // (OPERTN_01), while Age_1 stays a single column where Age is single-valued.
    if (i == key) {
      column.role = CsvColumn::Role::Key;
      column.name = name;
    } else if (mode.multi.count(name) != 0) {
      column.role = CsvColumn::Role::Multi;
      column.name = name;
    } else if (SplitNumbered(name, base, digits) &&
               mode.single.count(base) == 0) {
      column.role = CsvColumn::Role::Multi;
      column.name = base;
      column.number = digits;
    } else {
      column.role = CsvColumn::Role::Single;
      column.name = name;
    }
  }
  return true;
}

void Planner::FindUnread(Planned& plan) const {
  const std::size_t count = headers.size();
  const std::vector<std::string>& read = mode.names;
  auto unreadSingle = [&](const CsvColumn& column) {
    return column.role == CsvColumn::Role::Single &&
           std::find(read.begin(), read.end(), column.name) == read.end();
  };
  // A stem is a family's when two columns or more are numbered so, one
  // of them 1: PROCODE3 and PROCODE5 are two codes, not a family.
  std::map<std::string, std::pair<std::size_t, bool>> stems;
  // Stems are counted in a pass of their own, as the first column of a family cannot tell whether
  // others follow.
  for (const CsvColumn& column : plan.columns) {
    if (!unreadSingle(column)) continue;
    const std::string stem = NumberedStem(column.name);
    if (stem.empty()) continue;
    auto& [members, first] = stems[stem];
    ++members;
    first = first || NumberedOne(column.name);
  }
  // Two maps, so that a family split by its number and columns merely numbered alike do not share
  // an entry under one name. The values are positions in `plan.unread`, which stay good as it
  // grows.
  std::map<std::string, std::size_t> families;
  std::map<std::string, std::size_t> numbered;
  // Column `i` joins the entry of `name` in `entries`, made when new: a
  // family, or columns numbered alike, is one entry.
  auto join = [&plan](std::map<std::string, std::size_t>& entries,
                      const std::string& name, std::size_t i, bool family,
                      bool numberedAlike) {
    const auto [entry, added] = entries.emplace(name, plan.unread.size());
    if (!added) {
      plan.unread[entry->second].columns.push_back(i);
      return;
    }
    Unread unread;
    unread.columns.push_back(i);
    unread.family = family;
    unread.numbered = numberedAlike;
    unread.name = name;
    plan.unread.push_back(std::move(unread));
  };
  for (std::size_t i = 0; i < count; ++i) {
    const CsvColumn& column = plan.columns[i];
    if (column.role != CsvColumn::Role::Single &&
        column.role != CsvColumn::Role::Multi) {
      continue;
    }
    if (std::find(read.begin(), read.end(), column.name) != read.end()) {
      plan.supplied.insert(column.name);
      continue;
    }
    if (column.role == CsvColumn::Role::Single) {
      const std::string stem = NumberedStem(column.name);
      const auto found = stems.find(stem);
      // The pass above put the stem of every such column in the map, so only an empty stem can be
      // absent; testing for it first keeps `found` from being read at the end.
      if (!stem.empty() && found->second.first > 1 && found->second.second) {
        join(numbered, stem, i, true, true);
        continue;
      }
    }
    if (column.role == CsvColumn::Role::Multi) {
      join(families, column.name, i, true, false);
      continue;
    }
    Unread unread;
    unread.columns.push_back(i);
    unread.name = column.name;
    plan.unread.push_back(std::move(unread));
  }
}

std::size_t Planner::KeyColumn(const std::vector<std::string>& names,
                               const std::vector<bool>& leftOut) const {
  const std::size_t count = headers.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!leftOut[i] && names[i] == keyColumn) return i;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (headers[i] == keyColumn) return i;
  }
  std::size_t found = count;
  std::size_t matching = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // A column that matches by both its names counts once. Two columns that match leave the choice
    // open: SPELLID and spellid give no key for SpellId.
    if ((!leftOut[i] && SameFolded(names[i], keyColumn)) ||
        SameFolded(headers[i], keyColumn)) {
      found = i;
      ++matching;
    }
  }
  return matching == 1 ? found : count;
}

std::string Planner::Resolved(const std::string& name,
                              const std::set<std::string>& exactFields) const {
  if (name.empty() || all.count(name) != 0) return name;
  const std::string folded = FoldedField(name, exactFields);
  if (!folded.empty()) return folded;
  std::string base;
  std::string digits;
  if (SplitNumbered(name, base, digits) && all.count(base) == 0) {
    const std::string field = FoldedField(base, exactFields);
    if (!field.empty()) return field + "_" + digits;
  }
  return name;
}

std::string Planner::FoldedField(
    const std::string& name, const std::set<std::string>& exactFields) const {
  std::string only;
  std::size_t matching = 0;
  for (const std::string& field : all) {
    if (SameFolded(field, name)) {
      only = field;
      ++matching;
    }
  }
  // Two fields that differ only in case give no way to choose, and a field that a column names
  // exactly is taken. Both answer as no match does.
  if (matching != 1 || exactFields.count(only) != 0) return std::string();
  return only;
}

std::string Planner::FieldOf(const std::string& name) const {
  const std::string resolved = Resolved(name, {});
  std::string base;
  std::string digits;
  // The same test as in Assign, so that a shipped mapping's NAME_N is compared as the field its
  // column would feed.
  if (mode.multi.count(resolved) == 0 &&
      SplitNumbered(resolved, base, digits) && mode.single.count(base) == 0) {
    return base;
  }
  return resolved;
}

}  // namespace orvane::cli::header_planning
