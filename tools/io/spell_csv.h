#ifndef ORVANE_TOOLS_IO_SPELL_CSV_H_
#define ORVANE_TOOLS_IO_SPELL_CSV_H_

#include <cstdint>
#include <exception>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct csv_parser;

namespace orvane::cli {

// libcsv calls back into C++ from its C frames, which an exception must not
// unwind through: it would leave the parser's state half updated. The
// callbacks run their work through Run, which keeps the first exception and
// makes every later call do nothing; Rethrow raises it once libcsv has
// returned.
class CsvCallbackGuard {
 public:
  template <typename Work>
  void Run(Work&& work) noexcept {
    if (thrown) return;
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  void Rethrow() const {
    if (thrown) std::rethrow_exception(thrown);
  }
  // An exception from outside the callbacks, raised again by Rethrow.
  void Keep(std::exception_ptr exception) noexcept {
    if (!thrown) thrown = std::move(exception);
  }

 private:
  std::exception_ptr thrown;
};

// Where a row's first quoted cell across lines opens and closes (0: none).
struct CsvSpan {
  uint64_t opened = 0;
  uint64_t closed = 0;
};

// A row as read, whose cells are split later (SplitCsvRows), on the thread
// that groups it.
struct CsvRowText {
  // The row's bytes, with the blank lines before it and its line end.
  std::string text;
  // The cell of the key column ("" when the row is shorter).
  std::string key;
  std::size_t cells = 0;
  // The line the row starts on.
  uint64_t line = 0;
  // Its quoted cell across lines, if any.
  CsvSpan span;
};

// Rows of a comma-separated text, parsed by libcsv without trimming spaces:
// every byte of a cell reaches the module as written. Blank lines are
// skipped; a quoted cell may span lines, and span() tells where.
class CsvRowReader {
 public:
  explicit CsvRowReader(std::istream& input);
  ~CsvRowReader();
  CsvRowReader(const CsvRowReader&) = delete;
  CsvRowReader& operator=(const CsvRowReader&) = delete;

  // The next row and the line it starts on; false at the end of the input.
  // Once it has thrown (out of memory), Next and NextText throw the same
  // again.
  bool Next(std::vector<std::string>& row, uint64_t& line);
  // The quoted cell across lines of the row Next() gave last.
  const CsvSpan& span() const { return lastSpan; }
  // What is said of a row with such a cell, after "line OPENED: ".
  static std::string SpanNote(const CsvSpan& span);
  // From now on rows are read with NextText: parsed only to find where they
  // end, count their cells and take the one of `keyColumn`, since making a
  // text of every cell took the one reading thread three times as long as
  // that. False (and nothing changes) while rows read with Next are left.
  bool KeepText(std::size_t keyColumn);
  // The next row as read; false at the end of the input.
  bool NextText(CsvRowText& row);
  // False when the parser ran out of memory, could not go on, or met the
  // end of the input inside a quoted cell; error() then says so, with the
  // line, and what was not read.
  bool ok() const { return failure.empty(); }
  const std::string& error() const { return failure; }
  uint64_t bytesRead() const { return consumed; }

  // libcsv's callbacks: neither lets an exception out (see
  // CsvCallbackGuard).
  void EndField(const char* data, std::size_t length) noexcept;
  void EndRow() noexcept;

 private:
  bool Feed(const std::string& text);
  bool Feed(const char* text, std::size_t length);
  // The next line into `fed`, or the input's end: false when none is left.
  bool FeedLine();

  void AddField(const char* data, std::size_t length);
  void AddRow();
  // What a callback threw, once csv_parse or csv_fini has returned, or
  // what Next or NextText threw before. The row it was in lost cells (or
  // the line being read was lost), so every later call raises it again
  // rather than go on with a row cut short.
  void RethrowCallbackFailure() const { callbacks.Rethrow(); }
  bool NextRow(std::vector<std::string>& row, uint64_t& line);
  bool NextRowText(CsvRowText& row);

  std::istream& input;
  std::unique_ptr<csv_parser> parser;
  CsvCallbackGuard callbacks;
  std::vector<std::string> current;
  struct ReadyRow {
    std::vector<std::string> cells;
    uint64_t line = 0;
    CsvSpan span;
  };
  std::vector<ReadyRow> ready;
  CsvSpan lastSpan;
  // The line being fed, kept with its room for the next.
  std::string fed;
  std::size_t nextReady = 0;
  uint64_t lineNumber = 0;
  uint64_t rowStart = 0;
  // The line the row's last cell ended on, and the first cell of the row
  // that opened on one line and closed on a later one (0: none).
  uint64_t lastCellEnd = 0;
  uint64_t spanOpened = 0;
  uint64_t spanClosed = 0;
  uint64_t consumed = 0;
  bool finished = false;
  std::string failure;
  // With KeepText: the row being read, where `fed` is fed from, and the
  // row read.
  bool keepText = false;
  std::size_t textKey = 0;
  CsvRowText reading;
  std::size_t fedUpTo = 0;
  CsvRowText done;
  bool haveDone = false;
};

// The rows of `text` (rows as CsvRowReader::NextText reads them, one after
// another), cell by cell, as CsvRowReader::Next reads them.
void SplitCsvRows(const std::string& text,
                  std::vector<std::vector<std::string>>& rows);

// The names an extract's header is read under. Each rule is FROM=TO: a
// column named FROM is read as TO, and an empty TO leaves the column out.
// FROM ending in "NN" names a numbered family: DIAG_NN=Diagnosis reads
// DIAG_1, DIAG_01, ... as Diagnosis_1, Diagnosis_01, ..., so that each adds
// a value to "Diagnosis". A name of its own wins over a family, and a
// longer family prefix over a shorter one. Failing an exact match, a rule
// matches with case aside when it is the only one that does.
class ColumnMapping {
 public:
  struct Match {
    bool ruled = false;
    // The name the column is read under ("" to leave it out).
    std::string name;
    // The rule that matched, as FROM=TO.
    std::string rule;
  };

  // False, with `error`, for a rule without '=' or with an empty FROM.
  bool Add(const std::string& rule, std::string& error);
  // Rules one a line; blank lines and lines starting with '#' are skipped.
  // False, with `error` (naming the line or the system's reason), when the
  // file cannot be read, a line is not a rule, or two lines give the same
  // FROM (both named).
  bool Load(const std::string& path, std::string& error);
  // The rules of `other`, winning over this one's.
  void AddAll(const ColumnMapping& other);
  bool empty() const { return exact.empty() && families.empty(); }
  // How a column of header `name` is read: unchanged when no rule matches.
  Match Rename(const std::string& name) const;

 private:
  std::map<std::string, std::string> exact;
  // Ahead of the digits, and the field: longest prefix first.
  std::vector<std::pair<std::string, std::string>> families;
};

// What one input column becomes in the request.
struct CsvColumn {
  enum class Role { Key, Single, Multi, Ignored };
  Role role = Role::Ignored;
  // The item name (for Multi the field the column adds a value to).
  std::string name;
  // The name as the header gives it, for messages.
  std::string header;
  // Multi: the digits of the column's number (Diagnosis_02's "02"), empty
  // for a column named as the item itself, and where its value stands
  // among the item's values (see OrderNumberedColumns).
  std::string number;
  std::size_t rank = 0;
};

// Consecutive rows that share a spell key.
struct CsvSpell {
  std::string id;
  // The rows as read, when the reader kept only their text: SplitCsvRows
  // makes `rows` of it.
  std::string text;
  std::vector<std::vector<std::string>> rows;
  std::vector<uint64_t> lines;
};

// The grouping request of `spell` in `mode`: the key becomes the spell's
// "Id", every row an episode. Single-valued cells are sent as they are (an
// empty cell as an empty text); multi-valued items take their non-empty
// cells in the order of their columns' ranks, and are left out when every cell
// is empty. Cells beyond the header are not sent. `extraItems`, when not empty,
// become the request's "ExtraEpisodeItems".
std::string BuildCsvRequest(const std::string& mode,
                            const std::vector<CsvColumn>& columns,
                            const CsvSpell& spell,
                            const std::vector<std::string>& extraItems = {});

// Appends one row, every cell quoted by libcsv, ended by a newline.
void AppendCsvRow(std::string& out, const std::vector<std::string>& cells);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_SPELL_CSV_H_
