// Reading a file of spells and turning each into the request it is sent
// as: the one piece of code behind `group` and `explain`.

#include "tools/io/spell_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "tools/cli/commands.h"
#include "tools/io/shown_text.h"

namespace orvane::cli {

// Where the jobs come from: JSON lines or CSV spells.
class JobSource {
 public:
  virtual ~JobSource() = default;
  virtual bool Next(InputSpell& job) = 0;
  virtual uint64_t bytesRead() const = 0;
  // Why the source stopped before the input's end, if it did.
  virtual const std::string& failure() const {
    static const std::string none;
    return none;
  }
  // What may be missing from the answers although the source read to the
  // end, if anything.
  virtual std::string incomplete() const { return std::string(); }
};

namespace {

std::string Where(const InputContext& context, uint64_t line) {
  return context.inputName + " line " + std::to_string(line) + ": ";
}

// What the host needs to know of a request line before sending it: whether
// it is JSON at all, whether its root is an object with a "Group" or "Spell"
// member, and how many episodes the summary counts (the elements of the
// arrays named "Episodes..." in the first "Spell" object, or in the root
// itself for a bare spell). Scanned from the parser's events: building a
// document of every line would cost a third of grouping it.
class RequestShape
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RequestShape> {
 public:
  bool rootIsObject = false;
  bool namesGroupOrSpell = false;
  uint64_t rootEpisodes = 0;
  uint64_t spellEpisodes = 0;

  bool Default() {
    Element();
    return true;
  }
  bool String(const char*, rapidjson::SizeType, bool) { return Default(); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view name(text, length);
    key = Named::Other;
    if (name.substr(0, 8) == "Episodes") key = Named::Episodes;
    if (frames.size() == 1) {
      if (name == "Group") namesGroupOrSpell = true;
      if (name == "Spell") {
        namesGroupOrSpell = true;
        key = spellNamed ? Named::Other : Named::FirstSpell;
        spellNamed = true;
      }
    }
    return true;
  }
  bool StartObject() {
    Element();
    Frame frame;
    if (frames.empty()) {
      rootIsObject = true;
      frame.kind = Frame::Kind::Root;
    } else if (frames.size() == 1 && frames.back().kind == Frame::Kind::Root &&
               key == Named::FirstSpell) {
      frame.kind = Frame::Kind::Spell;
    }
    frames.push_back(frame);
    return true;
  }
  bool StartArray() {
    Element();
    Frame frame;
    frame.kind = Frame::Kind::Array;
    if (!frames.empty() && key == Named::Episodes) {
      if (frames.back().kind == Frame::Kind::Root)
        frame.counted = &rootEpisodes;
      if (frames.back().kind == Frame::Kind::Spell) {
        frame.counted = &spellEpisodes;
      }
    }
    frames.push_back(frame);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool EndArray(rapidjson::SizeType) { return End(); }

 private:
  enum class Named { Other, Episodes, FirstSpell };
  struct Frame {
    enum class Kind { Other, Root, Spell, Array } kind = Kind::Other;
    uint64_t* counted = nullptr;
  };

  // A value begins: it is an element of the array around it, if any.
  void Element() {
    if (!frames.empty() && frames.back().kind == Frame::Kind::Array) {
      if (frames.back().counted != nullptr) ++*frames.back().counted;
    }
  }
  bool End() {
    frames.pop_back();
    key = Named::Other;
    return true;
  }

  std::vector<Frame> frames;
  Named key = Named::Other;
  bool spellNamed = false;
};

// Reads the shape of a JSON line: a note when it is not JSON, and the
// episodes it sends. True when, with --mode, it is a spell object alone
// that is to be sent wrapped as a request of that mode.
bool ScanRequestLine(const InputContext& context, InputSpell& job) {
  job.shapeRead = true;
  RequestShape shape;
  JsonReader reader;
  rapidjson::StringStream stream(job.text.c_str());
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag>(stream, shape);
  if (result.IsError()) {
    std::string reason = rapidjson::GetParseError_En(result.Code());
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    job.notes.push_back(Where(context, job.line) + "not valid JSON at column " +
                        std::to_string(result.Offset() + 1) + " (" + reason +
                        "); answered {}");
    job.problem = true;
    return false;
  }
  if (shape.rootIsObject && !shape.namesGroupOrSpell && !context.mode.empty()) {
    job.episodesRead = shape.rootEpisodes;
    return true;
  }
  job.episodesRead = shape.spellEpisodes;
  return false;
}

// The cells of the mode's fields, as --normalise-codes asks.
void NormaliseRows(const InputContext& context, InputSpell& job) {
  const std::map<std::string, bool>* fields =
      context.normaliser->FieldsOf(context.mode);
  if (fields == nullptr) return;
  for (std::vector<std::string>& row : job.spell.rows) {
    const std::size_t cells = std::min(row.size(), context.columns.size());
    for (std::size_t i = 0; i < cells; ++i) {
      const CsvColumn& column = context.columns[i];
      if (column.role != CsvColumn::Role::Single &&
          column.role != CsvColumn::Role::Multi) {
        continue;
      }
      auto found = fields->find(column.name);
      if (found != fields->end() &&
          CodeNormaliser::Normalise(row[i], found->second)) {
        ++job.normalised[column.name];
      }
    }
  }
}

class JsonLineSource final : public JobSource {
 public:
  explicit JsonLineSource(std::istream& in) : input(in) {}

  // The first line, read ahead of grouping, without a byte order mark;
  // null for an empty input.
  const std::string* First() {
    if (!peeked) {
      peeked = true;
      havePeek = static_cast<bool>(std::getline(input, peek));
      peekEnded = !input.eof();
      // An editor's byte order mark is not part of the JSON text, and
      // RapidJSON refuses it: the first spell would be answered {}.
      if (havePeek && peek.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        peek.erase(0, 3);
        consumed += 3;
      }
    }
    return havePeek ? &peek : nullptr;
  }

  bool Next(InputSpell& job) override {
    if (!peeked) First();
    if (havePeek) {
      havePeek = false;
      job.text = std::move(peek);
      job.line = ++lineNumber;
      consumed += job.text.size() + (peekEnded ? 1 : 0);
      return true;
    }
    if (!std::getline(input, job.text)) return false;
    job.line = ++lineNumber;
    consumed += job.text.size() + (input.eof() ? 0 : 1);
    return true;
  }
  uint64_t bytesRead() const override { return consumed; }

 private:
  std::istream& input;
  uint64_t lineNumber = 0;
  uint64_t consumed = 0;
  bool peeked = false;
  bool havePeek = false;
  bool peekEnded = false;
  std::string peek;
};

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

// A first line that cannot begin a JSON object and holds commas: a CSV
// header, almost surely, sent without --format csv.
bool LooksLikeCsvHeader(const std::string& line) {
  const std::size_t start = line.find_first_not_of(" \t\r");
  return start != std::string::npos && line[start] != '{' &&
         line.find(',') != std::string::npos;
}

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

void InputSpell::ReuseInput() {
  // Room kept for the next spell is bounded: an odd long line must not
  // hold its memory for the rest of the run.
  constexpr std::size_t kKeptRoom = 64 * 1024;
  if (text.capacity() > kKeptRoom) std::string().swap(text);
  line = 0;
  // The rows' text keeps its room; the rows themselves were let go where
  // they were made (see WorkSafely).
  if (spell.text.capacity() > kKeptRoom) std::string().swap(spell.text);
  spell.text.clear();
  spell.id.clear();
  constexpr std::size_t kKeptRows = 1024;
  if (spell.lines.capacity() > kKeptRows) {
    spell.rows = {};
    spell.lines = {};
  }
  spell.rows.clear();
  spell.lines.clear();
  notes.clear();
  problem = false;
  shapeRead = false;
  episodesRead = 0;
  normalised.clear();
}

SpellInput::SpellInput() = default;
SpellInput::~SpellInput() = default;

int SpellInput::Open(const InputOptions& given) {
  options = given;
  std::string format = options.format;
  if (format.empty()) {
    const std::string suffix = ".csv";
    const std::string& name = options.input;
    const bool named =
        name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    format = named ? "csv" : "jsonl";
  }
  where.csv = format == "csv";
  where.mode = options.mode;
  where.inputName = options.input == "-" ? "stdin" : options.input;
  for (const std::string& item : options.extraItems) {
    if (std::find(where.extraItems.begin(), where.extraItems.end(), item) ==
        where.extraItems.end()) {
      where.extraItems.push_back(item);
    }
  }
  if (where.csv && where.mode.empty()) {
    std::fprintf(stderr,
                 "orvane: CSV input needs --mode APC (admitted patient care) "
                 "or --mode NAC (non-admitted patient care): its rows do not "
                 "say how to group them\n");
    return kExitUsage;
  }
  if (where.csv) {
    std::string error;
    if (!options.columnsFile.empty() &&
        !mapping.Load(options.columnsFile, error)) {
      std::fprintf(stderr, "orvane: %s\n", ShownText(error).c_str());
      return kExitDataProblem;
    }
    for (const std::string& rule : options.columnRules) {
      if (!mapping.Add(rule, error)) {
        std::fprintf(stderr, "orvane: --column %s\n", ShownText(error).c_str());
        return kExitUsage;
      }
    }
  }
  return kExitOk;
}

int SpellInput::OpenFile() {
  if (options.input == "-") {
    input = &std::cin;
    return kExitOk;
  }
  // Large buffers make few system calls for a file of a million spells.
  inputBuffer.resize(std::size_t{1} << 20);
  file.rdbuf()->pubsetbuf(inputBuffer.data(),
                          static_cast<std::streamsize>(inputBuffer.size()));
  // A folder opens, and fails only when read: after the module had been
  // prepared, with nothing to show for it.
  struct stat status {};
  if (stat(options.input.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fprintf(stderr, "orvane: cannot read %s: %s\n",
                 ShownText(options.input).c_str(), std::strerror(EISDIR));
    return kExitDataProblem;
  }
  errno = 0;
  file.open(options.input, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "orvane: cannot read %s: %s\n",
                 ShownText(options.input).c_str(),
                 std::strerror(errno != 0 ? errno : EIO));
    return kExitDataProblem;
  }
  input = &file;
  return kExitOk;
}

int SpellInput::Start(const std::string& schema) {
  ModeFields modeFields;
  SchemaFieldShapes(schema, where.mode, modeFields, normaliser);
  if (options.normaliseCodes) where.normaliser = &normaliser;
  if (!where.csv) {
    auto lines = std::make_unique<JsonLineSource>(*input);
    // Each line of a CSV would be answered {} and reported: said once
    // instead, unless the format was asked for.
    const std::string* first =
        options.format.empty() ? lines->First() : nullptr;
    if (first != nullptr && LooksLikeCsvHeader(*first)) {
      std::fprintf(stderr,
                   "orvane: %s: the first line is not JSON but looks like a "
                   "CSV header (\"%s\"), and as JSON lines every line would "
                   "be answered {}; give --format csv (with --mode APC or "
                   "--mode NAC) to group it as CSV, or --format jsonl to send "
                   "its lines as they are\n",
                   ShownText(where.inputName).c_str(),
                   ShownText(first->substr(0, 60)).c_str());
      return kExitUsage;
    }
    source = std::move(lines);
    return kExitOk;
  }
  const std::vector<std::string>& known = modeFields.modes;
  if (std::find(known.begin(), known.end(), where.mode) == known.end() &&
      !options.acceptHeaderMismatch) {
    std::string offered;
    for (const std::string& name : known) {
      offered += (offered.empty() ? "--mode " : " or --mode ") + name;
    }
    // Every spell would come back with the plug-in's unknown-method error.
    std::fprintf(stderr,
                 "orvane: CSV input needs a mode the plug-in has, %s: it has "
                 "no mode \"%s\" (--accept-header-mismatch sends its spells "
                 "all the same)\n",
                 offered.empty() ? "and it lists none" : offered.c_str(),
                 where.mode.c_str());
    return kExitUsage;
  }
  rows = std::make_unique<CsvRowReader>(*input);
  std::vector<std::string> header;
  uint64_t headerLine = 0;
  if (!rows->Next(header, headerLine)) {
    if (!rows->ok()) {
      std::fprintf(stderr, "orvane: %s\n",
                   ShownText(where.inputName + " " + rows->error()).c_str());
    } else {
      std::fprintf(stderr, "orvane: %s has no header row\n",
                   ShownText(where.inputName).c_str());
    }
    return kExitDataProblem;
  }
  HeaderPlan plan =
      CheckHeader(header, mapping, options.spellKey, modeFields,
                  ShippedMappings(), options.acceptHeaderMismatch);
  notes = std::move(plan.notes);
  // A column under a name the mode does not read is sent and ignored, and
  // a missing field fails every episode: both look like a grouping that
  // worked, so they are stopped here unless the user says otherwise. What
  // resembles no field is only named.
  for (const std::string& line : plan.lines) {
    std::fprintf(stderr, "orvane: %s\n",
                 ShownText(where.inputName + ": " + line).c_str());
  }
  if (!plan.error.empty()) {
    if (plan.lines.empty()) {
      std::fprintf(stderr, "orvane: %s\n",
                   ShownText(where.inputName + ": " + plan.error).c_str());
    }
    return kExitDataProblem;
  }
  if (plan.mismatch && !options.acceptHeaderMismatch) return kExitDataProblem;
  where.columns = std::move(plan.columns);
  source = std::make_unique<CsvSpellSource>(*rows, where, options.unsorted);
  return kExitOk;
}

bool SpellInput::Next(InputSpell& spell) {
  if (!readFailure.empty()) return false;
  try {
    errno = 0;
    if (source->Next(spell)) return true;
    // The stream keeps no reason of its own; the call that failed left it.
    if (input->bad()) {
      readFailure = "reading " + where.inputName + " failed" +
                    (errno != 0 ? std::string(": ") + std::strerror(errno)
                                : std::string());
    }
  } catch (const std::bad_alloc&) {
    std::string().swap(spell.text);
    spell.spell = CsvSpell();
    readFailure = "ran out of memory reading " + where.inputName;
    if (options.unsorted) {
      readFailure +=
          " (--unsorted keeps every spell key in memory, with where each of "
          "its rows is: give the run more memory, or sort the input by the "
          "spell key and group it without --unsorted)";
    }
  }
  return false;
}

const std::string& SpellInput::Request(InputSpell& job,
                                       std::string& scratch) const {
  scratch.clear();
  if (where.csv) {
    if (job.spell.rows.empty() && !job.spell.lines.empty()) {
      SplitCsvRows(job.spell.text, job.spell.rows);
    }
    if (where.normaliser != nullptr) NormaliseRows(where, job);
    job.shapeRead = true;
    job.episodesRead = job.spell.rows.size();
    scratch =
        BuildCsvRequest(where.mode, where.columns, job.spell, where.extraItems);
    return scratch;
  }
  bool wrapped = false;
  if (job.text.find('\0') != std::string::npos) {
    job.notes.push_back(Where(where, job.line) +
                        "holds a NUL byte, where the text the plug-in reads "
                        "ends; answered as the plug-in answers it");
    job.problem = true;
    job.shapeRead = true;
  } else if (!where.mode.empty() && ScanRequestLine(where, job)) {
    scratch = "{\"Group\":\"" + where.mode + "\",\"Spell\":" + job.text + "}";
    wrapped = true;
  }
  if (where.normaliser != nullptr && !job.problem) {
    if (!wrapped) scratch = job.text;
    where.normaliser->NormaliseRequest(scratch, job.normalised);
    return scratch;
  }
  return wrapped ? scratch : job.text;
}

void SpellInput::ReadShape(InputSpell& job) const {
  if (!job.shapeRead) ScanRequestLine(where, job);
}

void SpellInput::NoteUnanswered(InputSpell& job) const {
  ReadShape(job);
  if (!job.problem) {
    job.notes.push_back(
        Where(where, job.line) +
        "not a grouping request: it needs a \"Group\" text and a \"Spell\" "
        "object (with --mode a line may be a spell object alone); "
        "answered {}");
    job.problem = true;
  }
}

uint64_t SpellInput::bytesRead() const {
  return source != nullptr ? source->bytesRead() : 0;
}

uint64_t SpellInput::knownSize() const {
  struct stat status {};
  const int result = options.input == "-"
                         ? fstat(STDIN_FILENO, &status)
                         : stat(options.input.c_str(), &status);
  if (result != 0 || !S_ISREG(status.st_mode)) return 0;
  return static_cast<uint64_t>(status.st_size);
}

std::vector<std::string> SpellInput::Failures() const {
  std::vector<std::string> failures;
  if (source != nullptr && !source->failure().empty()) {
    failures.push_back(where.inputName + ": " + source->failure() +
                       "; grouping stopped there");
  }
  if (rows != nullptr && !rows->ok()) {
    failures.push_back(where.inputName + " " + rows->error());
  }
  if (source != nullptr && !source->incomplete().empty()) {
    failures.push_back(where.inputName + ": " + source->incomplete());
  }
  if (!readFailure.empty()) {
    failures.push_back(readFailure);
  } else if (input != nullptr && input->bad()) {
    failures.push_back("reading " + where.inputName + " failed");
  }
  return failures;
}

bool LineMessages::Say(const std::string& note) {
  if (limit != 0 && shown == limit) {
    ++hidden;
    return false;
  }
  ++shown;
  // Notes quote keys, cells and names from the input.
  std::fprintf(stderr, "orvane: %s\n", ShownText(note).c_str());
  return true;
}

void LineMessages::Finish() const {
  if (hidden == 0) return;
  std::fprintf(stderr,
               "orvane: %llu more messages about input lines were not shown "
               "(--max-messages N shows N, 0 all)\n",
               static_cast<unsigned long long>(hidden));
}

void SchemaFieldShapes(const std::string& schema, const std::string& modeName,
                       ModeFields& modeFields, CodeNormaliser& normaliser) {
  modeFields.mode = modeName;
  std::set<std::string>& multi = modeFields.multi;
  std::set<std::string>& single = modeFields.single;
  JsonDocument document;
  document.Parse(schema.c_str(), schema.size());
  const JsonValue* spellEpisode =
      document.HasParseError() ? nullptr : Member(document, "SpellEpisode");
  const JsonValue* modes =
      spellEpisode != nullptr ? Member(*spellEpisode, "Modes") : nullptr;
  if (modes == nullptr || !modes->IsArray()) return;
  for (const JsonValue& mode : modes->GetArray()) {
    modeFields.modes.push_back(TextOf(mode, "Name"));
    const bool chosen = TextOf(mode, "Name") == modeName;
    for (const char* list : {"InputSpellFields", "InputEpisodeFields"}) {
      const JsonValue* fields = Member(mode, list);
      if (fields == nullptr || !fields->IsArray()) continue;
      for (const JsonValue& field : fields->GetArray()) {
        const std::string name = TextOf(field, "Name");
        const std::string type = TextOf(field, "Type");
        if (type == "stringarray") multi.insert(name);
        if (type == "string") single.insert(name);
        if (std::string(list) != "InputEpisodeFields") continue;
        // An identifier is not a code.
        if (name != "Id") {
          normaliser.AddField(TextOf(mode, "Name"), name,
                              TextOf(field, "uppercase") == "true");
        }
        if (!chosen) continue;
        modeFields.names.push_back(name);
        if (TextOf(field, "required") == "true") {
          modeFields.required.push_back(name);
        }
      }
    }
  }
}

}  // namespace orvane::cli
