#include "tools/io/header_check.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "tools/io/column_names.h"
#include "tools/io/numbered_columns.h"

namespace orvane::cli {
namespace {

using column_names::CommonStart;
using column_names::EndsWith;
using column_names::FamilyFrom;
using column_names::Folded;
using column_names::IsNumber;
using column_names::Letters;
using column_names::LettersInOrder;
using column_names::Misspelt;
using column_names::NumberedOne;
using column_names::NumberedStem;
using column_names::SameFolded;
using column_names::ShellWord;
using column_names::SplitNumbered;
using column_names::StartsWith;
using column_names::Underscored;

// Spreadsheets often start a saved file with a byte order mark, which would
// otherwise become part of the first column's name.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Fewer letters than this say too little for a name to resemble another.
constexpr std::size_t kLettersThatTell = 3;
// A field of fewer letters is found, in order, in too many names; one of
// this many may lose one of them to an abbreviation (CLASSPAT in
// patient_class).
constexpr std::size_t kLettersInOrder = 6;
// A spell key's stem shorter than this would be found in too many names.
constexpr std::size_t kKeyStemThatTells = 4;
// The columns (or families) not read that are named; the others counted.
constexpr std::size_t kNotReadNamed = 20;
// How the letters of an identifier's name end.
constexpr std::string_view kIdentifierEnds[] = {"id", "key", "no"};

// One column, or the columns of one numbered family, under a name the mode
// has no field for.
struct Unread {
  std::vector<std::size_t> columns;
  bool family = false;
  // A family by its names alone ("Diagnosis 1", "Diagnosis 2"), which the
  // plan reads one column at a time; `name` is what they share.
  bool numbered = false;
  std::string name;
  // The field it looks like ("" for none), and the rule that reads it so.
  std::string field;
  std::string rule;
  // A shipped mapping leaves it out.
  bool leftOut = false;
};

// The resemblances tried, in order, before the fallbacks for code families
// and required fields.
enum Resemblance { kShipped, kSpelt, kAffix, kAbbreviated, kResemblances };

struct Planned {
  std::vector<CsvColumn> columns;
  std::vector<std::string> notes;
  std::string error;
  bool keyFound = false;
  std::set<std::string> supplied;
  std::vector<Unread> unread;
};

class Planner {
 public:
  Planner(const std::vector<std::string>& header, const std::string& key,
          const ModeFields& fields, const std::vector<ShippedMapping>& shipped)
      : headers(header), keyColumn(key), mode(fields), mappings(shipped) {
    if (!headers.empty() && StartsWith(headers[0], kByteOrderMark)) {
      headers[0].erase(0, kByteOrderMark.size());
    }
    all.insert(mode.multi.begin(), mode.multi.end());
    all.insert(mode.single.begin(), mode.single.end());
  }

  Planned Plan(const ColumnMapping& mapping) const {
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
      leftOut[i] = match.ruled && match.name.empty();
    }
    const std::size_t key = KeyColumn(names, leftOut);
    plan.keyFound = key != count;
    const std::vector<std::string> sent = SentNames(names, leftOut, key);
    if (!Assign(plan, sent, leftOut, key)) return plan;
    plan.error = OrderNumberedColumns(plan.columns);
    if (!plan.error.empty()) return plan;
    FindUnread(plan);
    return plan;
  }

  // What the plan's unread columns look like, and the lines that say it.
  struct Verdict {
    std::vector<std::string> lines;
    bool mismatch = false;
    // Every problem has a rule that mends it.
    bool mendable = true;
    std::vector<std::string> rules;
  };

  Verdict Judge(Planned& plan) const {
    Verdict verdict;
    const std::size_t keySuggested = JudgeKey(plan, verdict);
    std::vector<std::string> missing;
    for (const std::string& field : mode.names) {
      if (plan.supplied.count(field) == 0) missing.push_back(field);
    }
    for (Unread& unread : plan.unread) {
      if (unread.columns.front() == keySuggested) unread.leftOut = true;
    }
    std::set<std::string> claimed;
    ResembleInTurn(plan, missing, claimed);
    GuessCodeFamilies(plan, missing, claimed);
    GuessRequiredByStart(plan, claimed, keySuggested);
    GuessByShippedPart(plan, missing, claimed, keySuggested);
    Say(plan, claimed, keySuggested, verdict);
    return verdict;
  }

  // How many columns `mapping` has a rule for.
  std::size_t Ruled(const ColumnMapping& mapping) const {
    std::size_t ruled = 0;
    for (const std::string& header : headers) {
      if (!header.empty() && mapping.Rename(header).ruled) ++ruled;
    }
    return ruled;
  }

  std::size_t width() const { return headers.size(); }

 private:
  // The name each column is sent under (the key's, a field's as the schema
  // spells it, or its own); "" where it has none.
  std::vector<std::string> SentNames(const std::vector<std::string>& names,
                                     const std::vector<bool>& leftOut,
                                     std::size_t key) const {
    const std::size_t count = headers.size();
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

  // Each column's role by the name it is sent under: false, with the plan's
  // error, when two would be sent under one name.
  bool Assign(Planned& plan, const std::vector<std::string>& sent,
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

  // The columns the mode reads no field from are the ones the verdict
  // judges, so a family (named or numbered) is gathered into one entry that
  // is judged, and mended, as one.
  void FindUnread(Planned& plan) const {
    const std::size_t count = headers.size();
    const std::vector<std::string>& read = mode.names;
    auto unreadSingle = [&](const CsvColumn& column) {
      return column.role == CsvColumn::Role::Single &&
             std::find(read.begin(), read.end(), column.name) == read.end();
    };
    // A stem is a family's when two columns or more are numbered so, one
    // of them 1: PROCODE3 and PROCODE5 are two codes, not a family.
    std::map<std::string, std::pair<std::size_t, bool>> stems;
    for (const CsvColumn& column : plan.columns) {
      if (!unreadSingle(column)) continue;
      const std::string stem = NumberedStem(column.name);
      if (stem.empty()) continue;
      auto& [members, first] = stems[stem];
      ++members;
      first = first || NumberedOne(column.name);
    }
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

  // The missing key is said first, with the column that looks like it: that
  // column is then the key's, and no field's. Answers that column, or
  // width() for none.
  std::size_t JudgeKey(const Planned& plan, Verdict& verdict) const {
    std::size_t keySuggested = headers.size();
    if (!plan.keyFound) {
      keySuggested = KeyLookalike();
      std::string line = "no spell key column \"" + keyColumn +
                         "\" (name it with --spell-key or spell_key=)";
      if (keySuggested != headers.size()) {
        const std::string& name = headers[keySuggested];
        line += "; did you mean \"" + name + "\"? --spell-key " +
                ShellWord(name) + " or --column " +
                ShellWord(name + "=" + keyColumn) + " reads it";
        verdict.rules.push_back(name + "=" + keyColumn);
      } else {
        verdict.mendable = false;
      }
      verdict.lines.push_back(std::move(line));
    }
    return keySuggested;
  }

  // Each rule is tried on every column before the next one is, and a
  // field that several columns resemble under one rule goes to the one
  // that holds most of its letters in order, the earlier on a tie: the
  // first column to resemble it is often a neighbour (admission_date
  // before admission_method). The others try again for what is left.
  void ResembleInTurn(Planned& plan, const std::vector<std::string>& missing,
                      std::set<std::string>& claimed) const {
    struct Proposal {
      std::size_t unread = 0;
      std::size_t score = 0;
      std::string rule;
    };
    for (int rule = 0; rule < kResemblances; ++rule) {
      // A column that resembles no field under a rule resembles none when
      // fewer are left, so only those that lost a field try again.
      std::vector<std::size_t> trying;
      for (std::size_t u = 0; u < plan.unread.size(); ++u) {
        if (!plan.unread[u].leftOut && plan.unread[u].field.empty()) {
          trying.push_back(u);
        }
      }
      while (!trying.empty()) {
        std::map<std::string, Proposal> best;
        std::vector<std::size_t> proposing;
        for (const std::size_t u : trying) {
          Unread& unread = plan.unread[u];
          Proposal proposal;
          const std::string field =
              Resemble(rule, unread, missing, claimed, proposal.rule);
          if (field.empty()) continue;
          proposing.push_back(u);
          proposal.unread = u;
          proposal.score = LettersInOrder(field, unread.name);
          const auto [entry, added] = best.emplace(field, proposal);
          if (!added && proposal.score > entry->second.score) {
            entry->second = std::move(proposal);
          }
        }
        for (auto& [field, proposal] : best) {
          plan.unread[proposal.unread].field = field;
          plan.unread[proposal.unread].rule = std::move(proposal.rule);
          claimed.insert(field);
        }
        trying.clear();
        for (const std::size_t u : proposing) {
          if (plan.unread[u].field.empty()) trying.push_back(u);
        }
      }
      if (rule == kShipped) Follow(plan, missing);
    }
  }

  // A numbered family that resembles no field by name, where a
  // multi-valued field has no column: in an extract such a family is
  // nearly always codes (OPERTN_01 to OPERTN_24), and leaving it unread
  // would drop them without a word. Of the free fields, the one whose
  // letters its name begins with most of (two at least: WARD and
  // WardSec), else the first in the mode's order. Letters held in order
  // would tell nothing here: ICD holds more of Procedure's than of
  // Diagnosis's.
  void GuessCodeFamilies(Planned& plan, const std::vector<std::string>& missing,
                         std::set<std::string>& claimed) const {
    for (Unread& unread : plan.unread) {
      if (!unread.family || unread.leftOut || !unread.field.empty()) continue;
      std::string chosen;
      std::size_t most = 0;
      for (const std::string& field : missing) {
        if (mode.multi.count(field) == 0 || claimed.count(field) != 0) continue;
        const std::size_t score = CommonStart(Letters(field), unread.name);
        if (chosen.empty() || score > most) {
          chosen = field;
          most = score;
        }
      }
      if (chosen.empty()) continue;
      unread.field = chosen;
      unread.rule = FamilyFrom(headers[unread.columns.front()]) + "=" + chosen;
      claimed.insert(chosen);
    }
  }

  // Last, a required field no column resembles more: a column whose
  // letters begin as the field's do (PROVIDER3 and PROCODET).
  void GuessRequiredByStart(Planned& plan, std::set<std::string>& claimed,
                            std::size_t keySuggested) const {
    for (const std::string& field : mode.required) {
      if (plan.supplied.count(field) != 0 || claimed.count(field) != 0 ||
          mode.multi.count(field) != 0) {
        continue;
      }
      const std::string theirs = Letters(field);
      Unread* chosen = nullptr;
      std::size_t most = 0;
      for (Unread& unread : plan.unread) {
        if (unread.family || unread.leftOut || !unread.field.empty() ||
            unread.columns.front() == keySuggested) {
          continue;
        }
        const std::string letters = Letters(unread.name);
        if (letters.size() < kLettersThatTell ||
            theirs.size() < kLettersThatTell ||
            letters.compare(0, kLettersThatTell, theirs, 0, kLettersThatTell) !=
                0) {
          continue;
        }
        const std::size_t score = LettersInOrder(field, unread.name);
        if (chosen == nullptr || score > most) {
          chosen = &unread;
          most = score;
        }
      }
      if (chosen != nullptr) {
        chosen->field = field;
        chosen->rule = headers[chosen->columns.front()] + "=" + field;
        claimed.insert(field);
      }
    }
  }

  // Last of all, a field no column claimed before, read from a column
  // whose name is a shipped mapping's name for it with a word before or
  // after (STARTAGE_CALC, CALC_STARTAGE). The word must be cut off by a
  // separator, so PAGE_NO and MESSAGE are never Age: no shipped name is
  // PAGE, and MESSAGE has no cut.
  void GuessByShippedPart(Planned& plan,
                          const std::vector<std::string>& missing,
                          std::set<std::string>& claimed,
                          std::size_t keySuggested) const {
    for (Unread& unread : plan.unread) {
      if (unread.family || unread.leftOut || !unread.field.empty() ||
          unread.columns.front() == keySuggested) {
        continue;
      }
      const std::string field = ShippedPart(unread, missing, claimed);
      if (field.empty()) continue;
      unread.field = field;
      unread.rule = headers[unread.columns.front()] + "=" + field;
      claimed.insert(field);
    }
  }

  // Each resemblance found becomes a line with the rule that mends it; the
  // columns that resemble nothing are said together, last, as they are
  // only news.
  void Say(const Planned& plan, const std::set<std::string>& claimed,
           std::size_t keySuggested, Verdict& verdict) const {
    std::string notRead;
    std::size_t unnamed = 0;
    std::size_t named = 0;
    for (const Unread& unread : plan.unread) {
      if (unread.columns.front() == keySuggested) continue;
      const std::string& first = headers[unread.columns.front()];
      const std::string& last = headers[unread.columns.back()];
      if (unread.field.empty()) {
        // A wide extract's other columns would make a line of thousands.
        if (named == kNotReadNamed) {
          ++unnamed;
          continue;
        }
        ++named;
        notRead += (notRead.empty() ? "\"" : ", \"") + first + "\"";
        if (unread.columns.size() > 1) notRead += " to \"" + last + "\"";
        continue;
      }
      verdict.mismatch = true;
      verdict.rules.push_back(unread.rule);
      std::string line;
      if (unread.columns.size() == 1) {
        line = "column " + std::to_string(unread.columns.front() + 1) + " \"" +
               first + "\"";
        if (unread.name != first) line += " (read as \"" + unread.name + "\")";
        line += " looks like \"" + unread.field +
                "\", which no column supplies; --column " +
                ShellWord(unread.rule) + " reads it";
      } else {
        line = "the " + std::to_string(unread.columns.size()) + " columns \"" +
               first + "\" to \"" + last + "\" (" +
               std::to_string(unread.columns.front() + 1) + " to " +
               std::to_string(unread.columns.back() + 1) +
               (unread.numbered ? std::string()
                                : ", read as \"" + unread.name + "\"") +
               ") look like \"" + unread.field +
               "\", which no column supplies; --column " +
               ShellWord(unread.rule) + " reads them";
      }
      verdict.lines.push_back(std::move(line));
    }
    for (const std::string& field : mode.required) {
      if (plan.supplied.count(field) != 0 || claimed.count(field) != 0) {
        continue;
      }
      verdict.mismatch = true;
      verdict.mendable = false;
      verdict.lines.push_back("no column supplies \"" + field +
                              "\", which mode " + mode.mode + " requires");
    }
    if (unnamed > 0) {
      notRead += " and " + std::to_string(unnamed) + " more";
    }
    if (!notRead.empty()) {
      verdict.lines.push_back("not read, as mode " + mode.mode +
                              " has no field like them: " + notRead);
    }
  }

  // The key column: the one read as the key's name, else the one the file
  // names so, else the only one that matches case aside.
  std::size_t KeyColumn(const std::vector<std::string>& names,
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
      if ((!leftOut[i] && SameFolded(names[i], keyColumn)) ||
          SameFolded(headers[i], keyColumn)) {
        found = i;
        ++matching;
      }
    }
    return matching == 1 ? found : count;
  }

  // A field name as the schema spells it, when it is one case aside and no
  // column has it exactly; a NAME_N whose NAME is one, likewise.
  std::string Resolved(const std::string& name,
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

  std::string FoldedField(const std::string& name,
                          const std::set<std::string>& exactFields) const {
    std::string only;
    std::size_t matching = 0;
    for (const std::string& field : all) {
      if (SameFolded(field, name)) {
        only = field;
        ++matching;
      }
    }
    if (matching != 1 || exactFields.count(only) != 0) return std::string();
    return only;
  }

  // The field `name` is read as, and whether it adds to a multi-valued one.
  std::string FieldOf(const std::string& name) const {
    const std::string resolved = Resolved(name, {});
    std::string base;
    std::string digits;
    if (mode.multi.count(resolved) == 0 &&
        SplitNumbered(resolved, base, digits) && mode.single.count(base) == 0) {
      return base;
    }
    return resolved;
  }

  // A family the shipped mappings read as a multi-valued field that a
  // column before it was read as (primary_diagnosis, then
  // secondary_diagnosis_01, ...) adds its values after that column's, as
  // the plan sends them in column order: the one family after it.
  void Follow(Planned& plan, const std::vector<std::string>& missing) const {
    const bool followable = std::any_of(
        plan.unread.begin(), plan.unread.end(), [&](const Unread& column) {
          return !column.family && mode.multi.count(column.field) != 0;
        });
    if (!followable) return;
    std::set<std::string> followed;
    for (Unread& family : plan.unread) {
      if (!family.family || family.leftOut || !family.field.empty()) continue;
      auto open = [&](const std::string& field) {
        if (std::find(missing.begin(), missing.end(), field) == missing.end() ||
            mode.multi.count(field) == 0 || followed.count(field) != 0) {
          return false;
        }
        return std::any_of(
            plan.unread.begin(), plan.unread.end(), [&](const Unread& other) {
              return !other.family && other.field == field &&
                     other.columns.front() < family.columns.front();
            });
      };
      std::string reading;
      bool leftOut = false;
      const std::string field = Shipped(family, open, reading, leftOut);
      if (field.empty()) continue;
      family.field = field;
      family.rule = reading;
      followed.insert(field);
    }
  }

  // What the shipped mappings make of the column, a field `open` allows,
  // with the rule that reads it so; "" for none, and `leftOut` when one
  // leaves it out. Their rules are the layouts analysts receive. One that
  // leaves the column out settles it only when none reads it as a field
  // that has no column.
  template <typename Open>
  std::string Shipped(const Unread& unread, const Open& open,
                      std::string& reading, bool& leftOut) const {
    const std::string& header = headers[unread.columns.front()];
    bool ruled = false;
    for (const ShippedMapping& shipped : mappings) {
      const ColumnMapping::Match match = shipped.mapping.Rename(header);
      if (!match.ruled) continue;
      ruled = true;
      if (match.name.empty()) {
        leftOut = true;
        continue;
      }
      const std::string field = FieldOf(match.name);
      if (open(field)) {
        reading = match.rule;
        return field;
      }
    }
    // A name in words joined otherwise than the mappings' (CamelCase,
    // spaces) is looked up as they write it, and read by a rule for its
    // own name.
    const std::string words = Underscored(header);
    if (ruled || words == header) return std::string();
    for (const ShippedMapping& shipped : mappings) {
      const ColumnMapping::Match match = shipped.mapping.Rename(words);
      if (!match.ruled) continue;
      if (match.name.empty()) {
        leftOut = true;
        continue;
      }
      const std::string field = FieldOf(match.name);
      if (open(field)) {
        reading = (unread.family ? FamilyFrom(header) : header) + "=" + field;
        return field;
      }
    }
    return std::string();
  }

  // The single-valued field without a column that a shipped mapping reads
  // the part of the column's name before a separator as, or the part after
  // one, else a required one the name holds as a word; "" for none.
  std::string ShippedPart(const Unread& unread,
                          const std::vector<std::string>& missing,
                          const std::set<std::string>& claimed) const {
    const std::string& header = headers[unread.columns.front()];
    std::vector<std::string> parts;
    for (std::size_t i = 1; i + 1 < header.size(); ++i) {
      if (header[i] != '_' && header[i] != ' ') continue;
      parts.push_back(header.substr(0, i));
      parts.push_back(header.substr(i + 1));
    }
    for (const ShippedMapping& shipped : mappings) {
      for (const std::string& part : parts) {
        const ColumnMapping::Match match = shipped.mapping.Rename(part);
        if (!match.ruled || match.name.empty()) continue;
        const std::string field = FieldOf(match.name);
        if (mode.single.count(field) != 0 && field != keyColumn &&
            claimed.count(field) == 0 &&
            std::find(missing.begin(), missing.end(), field) != missing.end()) {
          return field;
        }
      }
    }
    // Or a required field's whole name as a word of its own, of three
    // letters at least (CALC_AGE_YRS, PatientSexCode): PAGE_NO has no word
    // AGE, and the length keeps ID and NO, parts of many names, out.
    const std::string words = Underscored(header) + "_";
    std::size_t start = 0;
    for (std::size_t cut = words.find('_'); cut != std::string::npos;
         start = cut + 1, cut = words.find('_', start)) {
      const std::string word = words.substr(start, cut - start);
      for (const std::string& field : mode.required) {
        if (field.size() >= kLettersThatTell && SameFolded(word, field) &&
            mode.single.count(field) != 0 && field != keyColumn &&
            claimed.count(field) == 0 &&
            std::find(missing.begin(), missing.end(), field) != missing.end()) {
          return field;
        }
      }
    }
    return std::string();
  }

  // The field `unread` resembles under resemblance `rule` (of
  // kResemblances, in docs/cli.md's order), with the rule that reads it so
  // in `reading`; "" for none.
  std::string Resemble(int rule, Unread& unread,
                       const std::vector<std::string>& missing,
                       const std::set<std::string>& claimed,
                       std::string& reading) const {
    const std::string& header = headers[unread.columns.front()];
    auto open = [&](const std::string& field) {
      return std::find(missing.begin(), missing.end(), field) !=
                 missing.end() &&
             claimed.count(field) == 0 &&
             (!unread.family || mode.multi.count(field) != 0);
    };
    auto ruleFor = [&](const std::string& field) {
      return (unread.family ? FamilyFrom(header) : header) + "=" + field;
    };
    if (rule == kShipped) {
      bool leftOut = false;
      const std::string field = Shipped(unread, open, reading, leftOut);
      if (field.empty()) unread.leftOut = leftOut;
      return field;
    }
    std::vector<std::string> candidates;
    for (const std::string& field : missing) {
      if (open(field)) candidates.push_back(field);
    }
    std::string found;
    const std::string letters = Letters(unread.name);
    if (rule == kSpelt) {
      found = Misspelt(unread.name, candidates);
    } else if (rule == kAffix) {
      // One name's letters begin or end the other's: DIAG_4 and Diagnosis,
      // SEX_CODE and SEX, STARTAGE and Age. The longest such field wins.
      std::size_t best = 0;
      for (const std::string& field : candidates) {
        const std::string theirs = Letters(field);
        const std::size_t shorter = std::min(letters.size(), theirs.size());
        if (shorter < kLettersThatTell || shorter <= best) continue;
        if (StartsWith(letters, theirs) || StartsWith(theirs, letters) ||
            EndsWith(letters, theirs)) {
          best = shorter;
          found = field;
        }
      }
    } else {
      // An abbreviation: the name starts as the field does and holds all
      // its letters in order, or all but one (admission_method and
      // ADMIMETH, main_specialty and MAINSPEF). The field missing fewest
      // wins, the first in the schema's order on a tie.
      std::size_t fewest = 2;
      for (const std::string& field : candidates) {
        const std::string theirs = Letters(field);
        if (theirs.size() < kLettersInOrder || letters.empty() ||
            letters[0] != theirs[0]) {
          continue;
        }
        const std::size_t lost = theirs.size() - LettersInOrder(field, letters);
        if (lost < fewest) {
          fewest = lost;
          found = field;
        }
      }
    }
    if (!found.empty()) reading = ruleFor(found);
    return found;
  }

  bool IsFieldName(const std::string& header) const {
    return std::any_of(all.begin(), all.end(), [&](const std::string& field) {
      return SameFolded(field, header);
    });
  }

  // A shipped mapping reads the column as something other than the key.
  bool ShippedElsewhere(const std::string& header) const {
    return std::any_of(
        mappings.begin(), mappings.end(), [&](const ShippedMapping& shipped) {
          const ColumnMapping::Match match = shipped.mapping.Rename(header);
          return match.ruled && !SameFolded(match.name, keyColumn);
        });
  }

  // The column that looks like the spell key, or width() for none.
  std::size_t KeyLookalike() const {
    const std::size_t count = headers.size();
    for (const ShippedMapping& shipped : mappings) {
      for (std::size_t i = 0; i < count; ++i) {
        ColumnMapping::Match match = shipped.mapping.Rename(headers[i]);
        // "Attendance Ref" as the mappings write it.
        if (!match.ruled)
          match = shipped.mapping.Rename(Underscored(headers[i]));
        if (match.ruled && SameFolded(match.name, keyColumn)) return i;
      }
    }
    const std::string spelt = Misspelt(keyColumn, headers);
    if (!spelt.empty()) {
      return static_cast<std::size_t>(
          std::find(headers.begin(), headers.end(), spelt) - headers.begin());
    }
    // The key's letters without a closing "id", "key" or "no" ("spell" of
    // SpellId) within a column's: HOSP_SPELL_NO, SPELL_KEY.
    std::string stem = Letters(keyColumn);
    for (std::string_view end : kIdentifierEnds) {
      if (EndsWith(stem, end) && stem.size() > end.size()) {
        stem.resize(stem.size() - end.size());
        break;
      }
    }
    if (stem.size() >= kKeyStemThatTells) {
      for (std::size_t i = 0; i < count; ++i) {
        if (Letters(headers[i]).find(stem) != std::string::npos) return i;
      }
    }
    // Else the one column named as an identifier (ATTEND_ID, ATTENDKEY)
    // that is neither a field nor read as another name by a shipped
    // mapping.
    std::size_t found = count;
    std::size_t matching = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string letters = Letters(headers[i]);
      const bool named = std::any_of(
          std::begin(kIdentifierEnds), std::end(kIdentifierEnds),
          [&](std::string_view end) {
            return letters.size() >= end.size() + 2 && EndsWith(letters, end);
          });
      if (!named || IsFieldName(headers[i]) || ShippedElsewhere(headers[i])) {
        continue;
      }
      found = i;
      ++matching;
    }
    return matching == 1 ? found : count;
  }

  std::vector<std::string> headers;
  const std::string& keyColumn;
  const ModeFields& mode;
  const std::vector<ShippedMapping>& mappings;
  std::set<std::string> all;
};

// The fix for a header that does not fit: the shipped mapping (or none) and
// the rules with which it fits, fewest first, tried before they are offered;
// else the shipped mapping with rules for most of its columns, to point at.
struct Fix {
  std::string rules;
  const ShippedMapping* most = nullptr;
  std::size_t mostRuled = 0;
};

Fix FindFix(const Planner& planner, const ColumnMapping& mapping,
            const std::vector<ShippedMapping>& shipped) {
  Fix found;
  std::string& fix = found.rules;
  std::size_t fewest = 0;
  for (std::size_t option = 0; option <= shipped.size(); ++option) {
    const ShippedMapping* base = option == 0 ? nullptr : &shipped[option - 1];
    ColumnMapping combined;
    if (base != nullptr) {
      combined.AddAll(base->mapping);
      const std::size_t ruled = planner.Ruled(base->mapping);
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
    Planned mended = planner.Plan(combined);
    if (!mended.error.empty() || !mended.keyFound) continue;
    if (planner.Judge(mended).mismatch) continue;
    const std::size_t cost = first.rules.size() + (base != nullptr ? 1 : 0);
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
  result.columns = std::move(plan.columns);
  result.lines = verdict.lines;
  result.mismatch = verdict.mismatch;
  if (!verdict.mismatch && plan.keyFound) return result;
  const Fix found = FindFix(planner, mapping, shipped);
  const std::string line =
      MismatchLine(planner, found, fields, plan.keyFound, accepting);
  result.lines.push_back(line);
  if (!plan.keyFound) result.error = line;
  return result;
}

}  // namespace orvane::cli
