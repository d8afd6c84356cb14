#include "tools/io/spell_csv.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <csv.h>
#include <fstream>
#include <map>
#include <new>

#include "tools/io/json_text.h"

namespace orvane::cli {
namespace {

// Spreadsheets often start a saved file with a byte order mark, which would
// otherwise become part of the first column's name.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Codes are compared byte for byte downstream, so no space is trimmed.
int NoSpace(unsigned char) { return 0; }

void FieldCallback(void* data, std::size_t length, void* reader) {
  static_cast<CsvRowReader*>(reader)->EndField(static_cast<const char*>(data),
                                               length);
}

void RowCallback(int, void* reader) {
  static_cast<CsvRowReader*>(reader)->EndRow();
}

bool Blank(const std::string& line) { return line.empty() || line == "\r"; }

bool IsNumber(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The placeholder for the digits of a numbered family of columns.
constexpr std::string_view kFamilyDigits = "NN";

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ColumnMapping::Add(const std::string& rule, std::string& error) {
  const std::size_t equals = rule.find('=');
  if (equals == std::string::npos || equals == 0) {
    error = "\"" + rule +
            "\" is not a column rule: write FROM=TO (FROM the extract's "
            "header, TO the field name, or nothing to leave the column out)";
    return false;
  }
  const std::string from = rule.substr(0, equals);
  const std::string to = rule.substr(equals + 1);
  if (from.size() > kFamilyDigits.size() &&
      std::string_view(from).substr(from.size() - kFamilyDigits.size()) ==
          kFamilyDigits) {
    const std::string prefix = from.substr(0, from.size() - 2);
    auto same = std::find_if(families.begin(), families.end(),
                             [&](const auto& f) { return f.first == prefix; });
    if (same != families.end()) {
      same->second = to;
    } else {
      families.emplace_back(prefix, to);
    }
    // The longest prefix is the most particular: DIAG_SEC_NN before DIAG_NN.
    std::stable_sort(families.begin(), families.end(),
                     [](const auto& a, const auto& b) {
                       return a.first.size() > b.first.size();
                     });
  } else {
    exact[from] = to;
  }
  return true;
}

bool ColumnMapping::Load(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  uint64_t number = 0;
  // A FROM given twice would let the later line win without a word.
  std::map<std::string, uint64_t> given;
  while (std::getline(file, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1 &&
        line.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
      line.erase(0, kByteOrderMark.size());
    }
    if (line.empty() || line[0] == '#') continue;
    std::string reason;
    if (!Add(line, reason)) {
      error = path + " line " + std::to_string(number) + ": " + reason;
      return false;
    }
    const auto [first, added] =
        given.emplace(line.substr(0, line.find('=')), number);
    if (!added) {
      error = path + " lines " + std::to_string(first->second) + " and " +
              std::to_string(number) + " both give a rule for \"" +
              first->first +
              "\", so which one holds cannot be told; keep one of them";
      return false;
    }
  }
  if (file.bad()) {
    error = "reading " + path + " failed";
    return false;
  }
  return true;
}

void ColumnMapping::AddAll(const ColumnMapping& other) {
  std::string unused;
  for (const auto& [from, to] : other.exact) Add(from + "=" + to, unused);
  for (const auto& [prefix, to] : other.families) {
    Add(prefix + std::string(kFamilyDigits) + "=" + to, unused);
  }
}

ColumnMapping::Match ColumnMapping::Rename(const std::string& name) const {
  Match match;
  match.name = name;
  auto exactRule = [&](const std::string& from, const std::string& to) {
    match = {true, to, from + "=" + to};
  };
  auto familyRule = [&](const std::string& prefix, const std::string& to) {
    match = {true, to.empty() ? to : to + "_" + name.substr(prefix.size()),
             prefix + std::string(kFamilyDigits) + "=" + to};
  };
  auto member = [&](const std::string& prefix, bool folded) {
    return name.size() > prefix.size() &&
           (folded ? SameFolded(std::string_view(name).substr(0, prefix.size()),
                                prefix)
                   : name.compare(0, prefix.size(), prefix) == 0) &&
           IsNumber(std::string_view(name).substr(prefix.size()));
  };
  auto found = exact.find(name);
  if (found != exact.end()) {
    exactRule(found->first, found->second);
    return match;
  }
  for (const auto& [prefix, field] : families) {
    if (member(prefix, false)) {
      familyRule(prefix, field);
      return match;
    }
  }
  // Case aside (PostgreSQL folds unquoted names to lower case), only when
  // one rule alone matches.
  const std::pair<const std::string, std::string>* only = nullptr;
  std::size_t matching = 0;
  for (const auto& rule : exact) {
    if (SameFolded(rule.first, name)) {
      only = &rule;
      ++matching;
    }
  }
  if (matching == 1) {
    exactRule(only->first, only->second);
    return match;
  }
  if (matching > 1) return match;
  const std::pair<std::string, std::string>* family = nullptr;
  matching = 0;
  for (const auto& rule : families) {
    if (family != nullptr && rule.first.size() < family->first.size()) break;
    if (member(rule.first, true)) {
      family = &rule;
      ++matching;
    }
  }
  if (matching == 1) familyRule(family->first, family->second);
  return match;
}

CsvRowReader::CsvRowReader(std::istream& in)
    : input(in), parser(std::make_unique<csv_parser>()) {
  if (csv_init(parser.get(), 0) != 0) throw std::bad_alloc();
  csv_set_space_func(parser.get(), NoSpace);
}

CsvRowReader::~CsvRowReader() { csv_free(parser.get()); }

void CsvRowReader::EndField(const char* data, std::size_t length) noexcept {
  callbacks.Run([&] { AddField(data, length); });
}

void CsvRowReader::EndRow() noexcept {
  callbacks.Run([&] { AddRow(); });
}

void CsvRowReader::AddField(const char* data, std::size_t length) {
  const bool first = keepText ? reading.cells == 0 : current.empty();
  if (first && rowStart == 0) rowStart = lineNumber;
  // A cell begins on the line where the one before it ended.
  const uint64_t opened = first ? rowStart : lastCellEnd;
  if (lineNumber > opened && spanOpened == 0) {
    spanOpened = opened;
    spanClosed = lineNumber;
  }
  lastCellEnd = lineNumber;
  if (keepText) {
    if (reading.cells == textKey && data != nullptr) {
      reading.key.assign(data, length);
    }
    ++reading.cells;
    return;
  }
  current.emplace_back(data != nullptr ? data : "",
                       data != nullptr ? length : 0);
}

void CsvRowReader::AddRow() {
  const CsvSpan span{spanOpened, spanClosed};
  spanOpened = 0;
  spanClosed = 0;
  if (keepText) {
    // A row ends only at a line end, the last byte fed: all of the text
    // gathered is the row's.
    reading.line = rowStart;
    reading.span = span;
    std::swap(done, reading);
    haveDone = true;
    reading.text.clear();
    reading.key.clear();
    reading.cells = 0;
    rowStart = 0;
    return;
  }
  const std::size_t width = current.size();
  ready.push_back({std::move(current), rowStart, span});
  current.clear();
  // The next row is most likely as wide: room for it at once, not in the
  // seven steps of doubling that an extract's rows took.
  current.reserve(width);
  rowStart = 0;
}

bool CsvRowReader::Feed(const std::string& text) {
  return Feed(text.data(), text.size());
}

bool CsvRowReader::Feed(const char* text, std::size_t length) {
  const std::size_t used =
      csv_parse(parser.get(), text, length, FieldCallback, RowCallback, this);
  RethrowCallbackFailure();
  if (used == length) return true;
  failure = "line " + std::to_string(lineNumber) + ": " +
            csv_strerror(csv_error(parser.get()));
  return false;
}

bool CsvRowReader::FeedLine() {
  std::string& text = fed;
  if (std::getline(input, text)) {
    ++lineNumber;
    const bool ended = !input.eof();
    consumed += text.size() + (ended ? 1 : 0);
    if (rowStart == 0 && !Blank(text)) rowStart = lineNumber;
    if (ended) text.push_back('\n');
    return true;
  }
  finished = true;
  // A quote that is never closed would make the rest of the input one
  // cell of one row. libcsv's strict mode would say so, but it also
  // refuses quotes inside unquoted cells, which are data here; its
  // state tells the same: a quoted field begun (FIELD_BEGUN, 2, in
  // libcsv 3) and not ended.
  constexpr int kFieldBegun = 2;
  if (parser->pstate == kFieldBegun && parser->quoted != 0) {
    // The row in the parser is the one whose quote never closed.
    const uint64_t start = rowStart != 0 ? rowStart : lineNumber;
    failure = "line " + std::to_string(start) +
              ": a quote in the row that starts here is never closed, so "
              "the rest of the input reads as one cell: lines " +
              std::to_string(start) + " to " + std::to_string(lineNumber) +
              " (" + std::to_string(lineNumber - start + 1) +
              " lines) were not grouped";
    current.clear();
    reading = CsvRowText();
  } else {
    csv_fini(parser.get(), FieldCallback, RowCallback, this);
    RethrowCallbackFailure();
  }
  return false;
}

bool CsvRowReader::KeepText(std::size_t keyColumn) {
  if (nextReady != ready.size()) return false;
  keepText = true;
  textKey = keyColumn;
  fedUpTo = fed.size();
  return true;
}

bool CsvRowReader::NextText(CsvRowText& row) {
  RethrowCallbackFailure();
  try {
    return NextRowText(row);
  } catch (...) {
    callbacks.Keep(std::current_exception());
    throw;
  }
}

bool CsvRowReader::NextRowText(CsvRowText& row) {
  while (!haveDone) {
    if (!failure.empty()) return false;
    if (fedUpTo == fed.size()) {
      if (finished) return false;
      fedUpTo = 0;
      if (!FeedLine()) {
        fed.clear();
        continue;
      }
    }
    // Fed up to each line end in turn, so that a row ends only at the end
    // of what is fed (a lone carriage return ends a row inside a line).
    // (find_first_of looks for each byte in the set with a call of its own.)
    std::size_t end = fedUpTo;
    while (end < fed.size() && fed[end] != '\n' && fed[end] != '\r') ++end;
    if (end < fed.size()) ++end;
    reading.text.append(fed, fedUpTo, end - fedUpTo);
    const char* piece = fed.data() + fedUpTo;
    fedUpTo = end;
    if (!Feed(piece, static_cast<std::size_t>(fed.data() + end - piece))) {
      return false;
    }
  }
  haveDone = false;
  std::swap(row, done);
  return true;
}

bool CsvRowReader::Next(std::vector<std::string>& row, uint64_t& line) {
  RethrowCallbackFailure();
  try {
    return NextRow(row, line);
  } catch (...) {
    callbacks.Keep(std::current_exception());
    throw;
  }
}

bool CsvRowReader::NextRow(std::vector<std::string>& row, uint64_t& line) {
  while (nextReady == ready.size()) {
    ready.clear();
    nextReady = 0;
    if (finished || !failure.empty()) return false;
    if (FeedLine() && !Feed(fed)) return false;
  }
  row = std::move(ready[nextReady].cells);
  line = ready[nextReady].line;
  lastSpan = ready[nextReady].span;
  ++nextReady;
  return true;
}

std::string CsvRowReader::SpanNote(const CsvSpan& span) {
  // A stray quote and the next one make every row between them one cell
  // of this row, and a cell with a line break cannot be told from them.
  return "a quoted cell opens here and closes on line " +
         std::to_string(span.closed) + ", taking in " +
         std::to_string(span.closed - span.opened + 1) +
         " lines as one cell; sent as read (if a quote at each end is "
         "stray, the rows between are in that cell and were not grouped)";
}

void SplitCsvRows(const std::string& text,
                  std::vector<std::vector<std::string>>& rows) {
  struct Rows {
    std::vector<std::vector<std::string>>& rows;
    std::vector<std::string> current;
    CsvCallbackGuard callbacks;
  } split{rows, {}, {}};
  auto field = [](void* data, std::size_t length, void* to) {
    Rows& into = *static_cast<Rows*>(to);
    into.callbacks.Run([&] {
      into.current.emplace_back(
          data != nullptr ? static_cast<const char*>(data) : "",
          data != nullptr ? length : 0);
    });
  };
  auto row = [](int, void* to) {
    Rows& into = *static_cast<Rows*>(to);
    into.callbacks.Run([&] {
      const std::size_t width = into.current.size();
      into.rows.push_back(std::move(into.current));
      into.current.clear();
      into.current.reserve(width);
    });
  };
  // The reader's settings, so that the same bytes give the same cells.
  struct Parser {
    csv_parser state{};
    ~Parser() { csv_free(&state); }
  } parser;
  if (csv_init(&parser.state, 0) != 0) throw std::bad_alloc();
  csv_set_space_func(&parser.state, NoSpace);
  const std::size_t used =
      csv_parse(&parser.state, text.data(), text.size(), field, row, &split);
  if (used == text.size()) csv_fini(&parser.state, field, row, &split);
  split.callbacks.Rethrow();
  // The reader read the same bytes without fault, so this cannot happen
  // unless memory ran out.
  if (used != text.size()) throw std::bad_alloc();
}

std::string BuildCsvRequest(const std::string& mode,
                            const std::vector<CsvColumn>& columns,
                            const CsvSpell& spell,
                            const std::vector<std::string>& extraItems) {
  using rapidjson::SizeType;
  JsonText text;
  JsonTextWriter writer(text);
  auto string = [&writer](const std::string& value) {
    writer.String(value.data(), static_cast<SizeType>(value.size()));
  };
  writer.StartObject();
  writer.Key("Group");
  string(mode);
  if (!extraItems.empty()) {
    writer.Key("ExtraEpisodeItems");
    writer.StartArray();
    for (const std::string& item : extraItems) string(item);
    writer.EndArray();
  }
  writer.Key("Spell");
  writer.StartObject();
  writer.Key("Id");
  string(spell.id);
  writer.Key("Episodes");
  writer.StartArray();
  // Each multi-valued item's columns in the order of their values, under
  // its first column, where the item is written.
  std::vector<std::vector<std::size_t>> valueColumns(columns.size());
  std::map<std::string, std::size_t> firstColumn;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].role != CsvColumn::Role::Multi) continue;
    const std::size_t first =
        firstColumn.emplace(columns[i].name, i).first->second;
    valueColumns[first].push_back(i);
  }
  for (std::vector<std::size_t>& item : valueColumns) {
    std::sort(item.begin(), item.end(),
              [&columns](std::size_t a, std::size_t b) {
                return columns[a].rank < columns[b].rank;
              });
  }
  for (const std::vector<std::string>& row : spell.rows) {
    const std::size_t cells = std::min(row.size(), columns.size());
    writer.StartObject();
    for (std::size_t i = 0; i < cells; ++i) {
      const CsvColumn& column = columns[i];
      if (column.role == CsvColumn::Role::Single) {
        writer.Key(column.name.data(),
                   static_cast<SizeType>(column.name.size()));
        string(row[i]);
        continue;
      }
      // A field whose cells are all empty is left out, not sent empty.
      bool started = false;
      for (std::size_t from : valueColumns[i]) {
        if (from >= cells || row[from].empty()) continue;
        if (!started) {
          writer.Key(column.name.data(),
                     static_cast<SizeType>(column.name.size()));
          writer.StartArray();
          started = true;
        }
        string(row[from]);
      }
      if (started) writer.EndArray();
    }
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  writer.EndObject();
  return std::string(text.GetString(), text.GetSize());
}

void AppendCsvRow(std::string& out, const std::vector<std::string>& cells) {
  std::string quoted;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.push_back(',');
    // At worst every byte is a doubled quote, plus the two enclosing ones.
    quoted.resize(cells[i].size() * 2 + 2);
    const std::size_t length = csv_write(quoted.data(), quoted.size(),
                                         cells[i].data(), cells[i].size());
    out.append(quoted.data(), length);
  }
  out.push_back('\n');
}

}  // namespace orvane::cli
