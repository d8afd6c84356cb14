#ifndef ORVANE_TOOLS_IO_HEADER_PLANNER_H_
#define ORVANE_TOOLS_IO_HEADER_PLANNER_H_

// The header check's own parts, shared by its files (header_plan.cc plans
// the columns, header_verdict.cc judges what is left unread, header_check.cc
// finds the fix); nothing else includes this.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/io/column_names.h"
#include "tools/io/header_check.h"

namespace orvane::cli::header_planning {

// The name helpers every step of the planner reads columns with.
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
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Fewer letters than this say too little for a name to resemble another.
inline constexpr std::size_t kLettersThatTell = 3;
// A field of fewer letters is found, in order, in too many names; one of
// this many may lose one of them to an abbreviation (CLASSPAT in
// patient_class).
inline constexpr std::size_t kLettersInOrder = 6;
// A spell key's stem shorter than this would be found in too many names.
inline constexpr std::size_t kKeyStemThatTells = 4;
// The columns (or families) not read that are named; the others counted.
inline constexpr std::size_t kNotReadNamed = 20;
// How the letters of an identifier's name end.
inline constexpr std::string_view kIdentifierEnds[] = {"id", "key", "no"};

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
    if (!headers.empty() &&
        column_names::StartsWith(headers[0], kByteOrderMark)) {
      headers[0].erase(0, kByteOrderMark.size());
    }
    all.insert(mode.multi.begin(), mode.multi.end());
    all.insert(mode.single.begin(), mode.single.end());
  }

  Planned Plan(const ColumnMapping& mapping) const;

  // What the plan's unread columns look like, and the lines that say it.
  struct Verdict {
    std::vector<std::string> lines;
    bool mismatch = false;
    // Every problem has a rule that mends it.
    bool mendable = true;
    std::vector<std::string> rules;
  };

  Verdict Judge(Planned& plan) const;

  // How many columns `mapping` has a rule for.
  std::size_t Ruled(const ColumnMapping& mapping) const;

  std::size_t width() const { return headers.size(); }

 private:
  // The name each column is sent under (the key's, a field's as the schema
  // spells it, or its own); "" where it has none.
  std::vector<std::string> SentNames(const std::vector<std::string>& names,
                                     const std::vector<bool>& leftOut,
                                     std::size_t key) const;

  // Each column's role by the name it is sent under: false, with the plan's
  // error, when two would be sent under one name.
  bool Assign(Planned& plan, const std::vector<std::string>& sent,
              const std::vector<bool>& leftOut, std::size_t key) const;

  // The columns the mode reads no field from are the ones the verdict
  // judges, so a family (named or numbered) is gathered into one entry that
  // is judged, and mended, as one.
  void FindUnread(Planned& plan) const;

  // The missing key is said first, with the column that looks like it: that
  // column is then the key's, and no field's. Answers that column, or
  // width() for none.
  std::size_t JudgeKey(const Planned& plan, Verdict& verdict) const;

  // Each rule is tried on every column before the next one is, and a
  // field that several columns resemble under one rule goes to the one
  // that holds most of its letters in order, the earlier on a tie: the
  // first column to resemble it is often a neighbour (admission_date
  // before admission_method). The others try again for what is left.
  void ResembleInTurn(Planned& plan, const std::vector<std::string>& missing,
                      std::set<std::string>& claimed) const;

  // A numbered family that resembles no field by name, where a
  // multi-valued field has no column: in an extract such a family is
  // nearly always codes (OPERTN_01 to OPERTN_24), and leaving it unread
  // would drop them without a word. Of the free fields, the one whose
  // letters its name begins with most of (two at least: WARD and
  // WardSec), else the first in the mode's order. Letters held in order
  // would tell nothing here: ICD holds more of Procedure's than of
  // Diagnosis's.
  void GuessCodeFamilies(Planned& plan, const std::vector<std::string>& missing,
                         std::set<std::string>& claimed) const;

  // Last, a required field no column resembles more: a column whose
  // letters begin as the field's do (PROVIDER3 and PROCODET).
  void GuessRequiredByStart(Planned& plan, std::set<std::string>& claimed,
                            std::size_t keySuggested) const;

  // Last of all, a field no column claimed before, read from a column
  // whose name is a shipped mapping's name for it with a word before or
  // after (STARTAGE_CALC, CALC_STARTAGE). The word must be cut off by a
  // separator, so PAGE_NO and MESSAGE are never Age: no shipped name is
  // PAGE, and MESSAGE has no cut.
  void GuessByShippedPart(Planned& plan,
                          const std::vector<std::string>& missing,
                          std::set<std::string>& claimed,
                          std::size_t keySuggested) const;

  // Each resemblance found becomes a line with the rule that mends it; the
  // columns that resemble nothing are said together, last, as they are
  // only news.
  void Say(const Planned& plan, const std::set<std::string>& claimed,
           std::size_t keySuggested, Verdict& verdict) const;

  // The key column: the one read as the key's name, else the one the file
  // names so, else the only one that matches case aside.
  std::size_t KeyColumn(const std::vector<std::string>& names,
                        const std::vector<bool>& leftOut) const;

  // A field name as the schema spells it, when it is one case aside and no
  // column has it exactly; a NAME_N whose NAME is one, likewise.
  std::string Resolved(const std::string& name,
                       const std::set<std::string>& exactFields) const;

  std::string FoldedField(const std::string& name,
                          const std::set<std::string>& exactFields) const;

  // The field `name` is read as, and whether it adds to a multi-valued one.
  std::string FieldOf(const std::string& name) const;

  // A family the shipped mappings read as a multi-valued field that a
  // column before it was read as (primary_diagnosis, then
  // secondary_diagnosis_01, ...) adds its values after that column's, as
  // the plan sends them in column order: the one family after it.
  void Follow(Planned& plan, const std::vector<std::string>& missing) const;

  // What the shipped mappings make of the column, a field `open` allows,
  // with the rule that reads it so; "" for none, and `leftOut` when one
  // leaves it out. Their rules are the layouts analysts receive. One that
  // leaves the column out settles it only when none reads it as a field
  // that has no column.
  template <typename Open>
  std::string Shipped(const Unread& unread, const Open& open,
                      std::string& reading, bool& leftOut) const;

  // The single-valued field without a column that a shipped mapping reads
  // the part of the column's name before a separator as, or the part after
  // one, else a required one the name holds as a word; "" for none.
  std::string ShippedPart(const Unread& unread,
                          const std::vector<std::string>& missing,
                          const std::set<std::string>& claimed) const;

  // The field `unread` resembles under resemblance `rule` (of
  // kResemblances, in docs/cli.md's order), with the rule that reads it so
  // in `reading`; "" for none.
  std::string Resemble(int rule, Unread& unread,
                       const std::vector<std::string>& missing,
                       const std::set<std::string>& claimed,
                       std::string& reading) const;

  bool IsFieldName(const std::string& header) const;

  // A shipped mapping reads the column as something other than the key.
  bool ShippedElsewhere(const std::string& header) const;

  // The column that looks like the spell key, or width() for none.
  std::size_t KeyLookalike() const;

  std::vector<std::string> headers;
  const std::string& keyColumn;
  const ModeFields& mode;
  const std::vector<ShippedMapping>& mappings;
  std::set<std::string> all;
};

}  // namespace orvane::cli::header_planning

#endif  // ORVANE_TOOLS_IO_HEADER_PLANNER_H_
