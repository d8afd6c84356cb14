#include "tools/io/csv_spell_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace orvane::cli {
namespace {

// The line each spell key's first rows are on, to tell a key that comes
// back. A sorted extract's keys only grow: those are kept in their order,
// packed in one text, so that a new key costs no look-up in a table of every
// key so far (whose cache misses cost more than the rest of reading a CSV
// spell) and a third of the memory; a key that comes before the greatest
// so far is looked for among them, and if new kept in a hash map.
class FirstLines {
 public:
  // The line where `key` was first seen, with `line` noted for it if it
  // had not been, and whether it had not.
  std::pair<uint64_t, bool> Note(std::string_view key, uint64_t line) {
    if (ends.empty() || key > Key(ends.size() - 1)) {
      text.append(key);
      ends.push_back(text.size());
      lines.push_back(line);
      return {line, true};
    }
    std::size_t low = 0;
    std::size_t high = ends.size();
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      const int order = Key(middle).compare(key);
      if (order == 0) return {lines[middle], false};
      if (order < 0) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    const auto [entry, added] = others.emplace(std::string(key), line);
    return {entry->second, added};
  }

 private:
  std::string_view Key(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }

  std::string text;
  std::vector<std::size_t> ends;
  std::vector<uint64_t> lines;
  std::unordered_map<std::string, uint64_t> others;
};

// Rows of every spell, held on disk until their spell's turn: gathering an
// unsorted extract keeps in memory only where each row is.
class RowSpill {
 public:
  RowSpill() = default;
  ~RowSpill() {
    if (file != nullptr) std::fclose(file);
  }
  RowSpill(const RowSpill&) = delete;
  RowSpill& operator=(const RowSpill&) = delete;

  // A file in $TMPDIR (or /tmp), gone from the folder at once, so that
  // nothing is left behind however the run ends.
  bool Open(std::string& error) {
    const char* folder = std::getenv("TMPDIR");
    std::string path =
        std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
        "/orvane-unsorted-XXXXXX";
    const int descriptor = mkstemp(path.data());
    if (descriptor < 0) {
      error = "cannot make a temporary file in " +
              path.substr(0, path.rfind('/')) + ": " + std::strerror(errno);
      return false;
    }
    unlink(path.c_str());
    file = fdopen(descriptor, "w+b");
    if (file == nullptr) {
      error =
          std::string("cannot open a temporary file: ") + std::strerror(errno);
      close(descriptor);
      return false;
    }
    return true;
  }

  // Where the row was put, or false (with `error`) when the disk is full.
  bool Put(const std::vector<std::string>& row, uint64_t line, uint64_t& offset,
           std::string& error) {
    offset = end;
    std::string record;
    Append(record, line);
    Append(record, row.size());
    for (const std::string& cell : row) {
      Append(record, cell.size());
      record += cell;
    }
    errno = 0;
    if (std::fwrite(record.data(), 1, record.size(), file) != record.size()) {
      error = std::string(
                  "writing the gathered rows to a temporary file "
                  "failed: ") +
              std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
    end += record.size();
    return true;
  }

  bool Get(uint64_t offset, std::vector<std::string>& row, uint64_t& line,
           std::string& error) {
    if (writing) {
      // Every row is written before the first is read back.
      if (std::fflush(file) != 0) {
        error = std::string(
                    "writing the gathered rows to a temporary file "
                    "failed: ") +
                std::strerror(errno);
        return false;
      }
      writing = false;
    }
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
      return Failed(error);
    }
    uint64_t cells = 0;
    if (!Take(line) || !Take(cells)) return Failed(error);
    row.resize(cells);
    for (std::string& cell : row) {
      uint64_t size = 0;
      if (!Take(size)) return Failed(error);
      cell.resize(size);
      if (size != 0 && std::fread(cell.data(), 1, size, file) != size) {
        return Failed(error);
      }
    }
    return true;
  }

 private:
  // Seven bits a byte, low first: most cells of an extract are a few
  // bytes long, and eight bytes for each length made the file several
  // times the input's size.
  static void Append(std::string& record, uint64_t value) {
    while (value >= 0x80) {
      record.push_back(static_cast<char>((value & 0x7F) | 0x80));
      value >>= 7;
    }
    record.push_back(static_cast<char>(value));
  }
  bool Take(uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      const int byte = std::getc(file);
      if (byte == EOF) return false;
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  static bool Failed(std::string& error) {
    error = "reading the gathered rows back failed";
    return false;
  }

  std::FILE* file = nullptr;
  uint64_t end = 0;
  bool writing = true;
};

class CsvSpellSource final : public JobSource {
 public:
  CsvSpellSource(CsvRowReader& rows, const InputContext& context, bool unsorted)
      : reader(rows), where(context), gather(unsorted) {
    for (std::size_t i = 0; i < context.columns.size(); ++i) {
      if (context.columns[i].role == CsvColumn::Role::Key) keyColumn = i;
    }
  }

  // Call once the header has been read. Takes the rows up to the next change
  // of spell key, or with `unsorted` every row of the next key in order of
  // first appearance.
  bool Next(InputSpell& job) override {
    if (!failureText.empty()) return false;
    if (gather) return NextGathered(job);
    if (!startedText) {
      startedText = true;
      asText = reader.KeepText(keyColumn);
    }
    if (!havePending && !ReadRow()) return false;
    job.line = asText ? pendingText.line : pendingLine;
    job.spell.id = asText ? pendingText.key : KeyOf(pending);
    std::vector<std::string>& notes = job.notes;
    // An empty key is no key: such rows, one after another, are not one
    // spell, so each is a spell of its own (as a JSON line without "Id" is).
    const bool keyed = !job.spell.id.empty();
    try {
      do {
        if (asText) {
          // The worker splits the cells (SpellInput::Request).
          CheckWidth(pendingText.line, pendingText.cells, notes);
          CheckSpan(pendingText.span, notes);
          job.spell.text += pendingText.text;
          job.spell.lines.push_back(pendingText.line);
        } else {
          CheckWidth(pendingLine, pending.size(), notes);
          CheckSpan(pendingSpan, notes);
          job.spell.rows.push_back(std::move(pending));
          job.spell.lines.push_back(pendingLine);
        }
        havePending = false;
      } while (ReadRow() && keyed &&
               (asText ? std::string_view(pendingText.key) : KeyIn(pending)) ==
                   job.spell.id);
    } catch (const std::bad_alloc&) {
      // A spell is answered whole or not at all: one cut at the rows that
      // fit would look answered. The run stops here and says so.
      const std::size_t rows = job.spell.lines.size();
      const uint64_t start = job.line;
      job.ReuseInput();
      failureText = "line " + std::to_string(start) +
                    ": the spell that starts here did not fit in memory (" +
                    std::to_string(rows) +
                    " rows read of it; with --unsorted its rows are kept on "
                    "disk until it is grouped)";
      return false;
    }
    if (!keyed) {
      job.problem = job.problem || !notes.empty();
      notes.push_back(KeylessNote(job.line));
      return true;
    }
    // Rows of one spell apart would be grouped as two spells, with answers
    // that look whole: that is said, with the line where the key was first.
    const auto [firstLine, added] = firstLines.Note(job.spell.id, job.line);
    if (!added) {
      notes.push_back(Where(where, job.line) + "the spell key \"" +
                      job.spell.id +
                      "\" comes back after other keys (its first rows are "
                      "on line " +
                      std::to_string(firstLine) +
                      "); these rows are grouped as a spell of their own. "
                      "Sort the input by spell key, or gather its rows with "
                      "--unsorted");
    }
    // A reader that cannot go on is reported once, at the end of the run.
    job.problem = job.problem || !notes.empty();
    return true;
  }
  uint64_t bytesRead() const override { return reader.bytesRead(); }
  const std::string& failure() const override {
    return failureText.empty() ? spillError : failureText;
  }
  std::string incomplete() const override {
    if (spans == 0) return std::string();
    return std::to_string(spans) + (spans == 1 ? " row has" : " rows have") +
           " a quoted cell across lines, the first on lines " +
           std::to_string(firstSpan.opened) + " to " +
           std::to_string(firstSpan.closed) +
           ": where such a quote is stray, the spells of the lines it took "
           "in have no answers, so the output is not whole";
  }

 private:
  // Where one spell's rows are in the spill, and what was noted of them.
  struct Gathered {
    std::string id;
    std::vector<uint64_t> offsets;
    std::vector<std::string> notes;
  };

  bool ReadRow() {
    havePending = asText ? reader.NextText(pendingText)
                         : reader.Next(pending, pendingLine);
    if (!asText) pendingSpan = reader.span();
    return havePending;
  }

  bool NextGathered(InputSpell& job) {
    if (!gathered && !Gather()) return false;
    if (nextSpell == spells.size()) return false;
    Gathered& spell = spells[nextSpell++];
    job.spell.id = std::move(spell.id);
    job.notes = std::move(spell.notes);
    job.spell.rows.resize(spell.offsets.size());
    job.spell.lines.resize(spell.offsets.size());
    for (std::size_t i = 0; i < spell.offsets.size(); ++i) {
      if (!spill.Get(spell.offsets[i], job.spell.rows[i], job.spell.lines[i],
                     spillError)) {
        return false;
      }
    }
    job.line = job.spell.lines.empty() ? 0 : job.spell.lines.front();
    job.problem = !job.notes.empty();
    if (job.spell.id.empty()) job.notes.push_back(KeylessNote(job.line));
    std::vector<uint64_t>().swap(spell.offsets);
    return true;
  }

  bool Gather() {
    gathered = true;
    if (!spill.Open(spillError)) return false;
    std::unordered_map<std::string, std::size_t> index;
    while (ReadRow()) {
      std::string key = KeyOf(pending);
      std::size_t at = spells.size();
      if (!key.empty()) {
        at = index.emplace(std::move(key), spells.size()).first->second;
      }
      if (at == spells.size()) {
        spells.emplace_back();
        spells.back().id = KeyOf(pending);
      }
      Gathered& spell = spells[at];
      CheckWidth(pendingLine, pending.size(), spell.notes);
      CheckSpan(pendingSpan, spell.notes);
      uint64_t offset = 0;
      if (!spill.Put(pending, pendingLine, offset, spillError)) return false;
      spell.offsets.push_back(offset);
    }
    return true;
  }

  // Said of each row without a key. Not a problem of the input: the
  // plug-in answers such a spell with its own error, as it answers a JSON
  // line without "Id".
  std::string KeylessNote(uint64_t line) const {
    return Where(where, line) + "the spell key \"" +
           where.columns[keyColumn].header +
           "\" is empty; the row is grouped as a spell of its own";
  }

  std::string KeyOf(const std::vector<std::string>& row) const {
    return keyColumn < row.size() ? row[keyColumn] : std::string();
  }
  std::string_view KeyIn(const std::vector<std::string>& row) const {
    return keyColumn < row.size() ? std::string_view(row[keyColumn])
                                  : std::string_view();
  }

  // A row with a quoted cell across lines is a problem of its line, and
  // the whole input's too: the rows such a cell took in cannot be told
  // from its text.
  void CheckSpan(const CsvSpan& span, std::vector<std::string>& notes) {
    if (span.opened == 0) return;
    if (spans++ == 0) firstSpan = span;
    notes.push_back(Where(where, span.opened) + CsvRowReader::SpanNote(span));
  }

  void CheckWidth(uint64_t line, std::size_t cells,
                  std::vector<std::string>& notes) const {
    const std::size_t width = where.columns.size();
    if (cells < width) {
      notes.push_back(Where(where, line) + std::to_string(cells) +
                      " cells where the header has " + std::to_string(width) +
                      "; the missing ones are not sent");
    } else if (cells > width) {
      notes.push_back(Where(where, line) + std::to_string(cells) +
                      " cells where the header has " + std::to_string(width) +
                      "; the cells beyond the header are not sent");
    }
  }

  CsvRowReader& reader;
  const InputContext& where;
  const bool gather;
  std::size_t keyColumn = 0;
  std::vector<std::string> pending;
  uint64_t pendingLine = 0;
  CsvSpan pendingSpan;
  bool havePending = false;
  // Consecutive spells are read as rows of text, whose cells the workers
  // split; gathered ones cell by cell, to be put aside.
  bool startedText = false;
  bool asText = false;
  CsvRowText pendingText;
  // The line each key's first rows are on, to tell a key that comes back.
  FirstLines firstLines;
  // With --unsorted: every spell in order of first appearance.
  bool gathered = false;
  std::vector<Gathered> spells;
  std::size_t nextSpell = 0;
  RowSpill spill;
  std::string spillError;
  std::string failureText;
  uint64_t spans = 0;
  CsvSpan firstSpan;
};

}  // namespace

std::unique_ptr<JobSource> CsvSpellSourceOf(CsvRowReader& rows,
                                            const InputContext& context,
                                            bool unsorted) {
  return std::make_unique<CsvSpellSource>(rows, context, unsorted);
}

}  // namespace orvane::cli
