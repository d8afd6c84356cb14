#include "tools/spell_csv.h"

#include <algorithm>
#include <csv.h>
#include <map>
#include <new>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "plugin/json_allocator.h"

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

}  // namespace

CsvRowReader::CsvRowReader(std::istream& in)
    : input(in), parser(std::make_unique<csv_parser>()) {
  if (csv_init(parser.get(), 0) != 0) throw std::bad_alloc();
  csv_set_space_func(parser.get(), NoSpace);
}

CsvRowReader::~CsvRowReader() { csv_free(parser.get()); }

void CsvRowReader::EndField(const char* data, std::size_t length) {
  if (current.empty() && rowStart == 0) rowStart = lineNumber;
  current.emplace_back(data != nullptr ? data : "",
                       data != nullptr ? length : 0);
}

void CsvRowReader::EndRow() {
  ready.emplace_back(std::move(current), rowStart);
  current.clear();
  rowStart = 0;
}

bool CsvRowReader::Feed(const std::string& text) {
  const std::size_t used = csv_parse(parser.get(), text.data(), text.size(),
                                     FieldCallback, RowCallback, this);
  if (used == text.size()) return true;
  failure = "line " + std::to_string(lineNumber) + ": " +
            csv_strerror(csv_error(parser.get()));
  return false;
}

bool CsvRowReader::Next(std::vector<std::string>& row, uint64_t& line) {
  while (nextReady == ready.size()) {
    ready.clear();
    nextReady = 0;
    if (finished || !failure.empty()) return false;
    std::string text;
    if (std::getline(input, text)) {
      ++lineNumber;
      const bool ended = !input.eof();
      consumed += text.size() + (ended ? 1 : 0);
      if (rowStart == 0 && !Blank(text)) rowStart = lineNumber;
      if (ended) text.push_back('\n');
      if (!Feed(text)) return false;
    } else {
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
      } else {
        csv_fini(parser.get(), FieldCallback, RowCallback, this);
      }
    }
  }
  row = std::move(ready[nextReady].first);
  line = ready[nextReady].second;
  ++nextReady;
  return true;
}

bool PlanColumns(const std::vector<std::string>& header,
                 const std::string& keyColumn,
                 const std::set<std::string>& multiFields,
                 const std::set<std::string>& singleFields,
                 std::vector<CsvColumn>& columns,
                 std::vector<std::string>& notes, std::string& error) {
  columns.assign(header.size(), CsvColumn());
  bool haveKey = false;
  // Two columns of one name would both be sent under it, and the later
  // cell would replace the earlier one without a word.
  std::map<std::string, std::size_t> firstColumn;
  for (std::size_t i = 0; i < header.size(); ++i) {
    std::string name = header[i];
    if (i == 0 && name.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
      name.erase(0, kByteOrderMark.size());
    }
    if (!name.empty()) {
      const auto [first, added] = firstColumn.emplace(name, i);
      if (!added) {
        error = "columns " + std::to_string(first->second + 1) + " and " +
                std::to_string(i + 1) + " are both named \"" + name +
                "\": the later cell would silently replace the earlier one; "
                "rename one of them";
        return false;
      }
    }
    CsvColumn& column = columns[i];
    const std::string position = "column " + std::to_string(i + 1);
    if (name.empty()) {
      notes.push_back(position + " has no name; its cells are not sent");
      continue;
    }
    if (name == keyColumn) {
      haveKey = true;
      column.role = CsvColumn::Role::Key;
      column.name = name;
      continue;
    }
    const std::size_t underscore = name.rfind('_');
    if (multiFields.count(name) != 0) {
      column.role = CsvColumn::Role::Multi;
      column.name = name;
    } else if (underscore != std::string::npos && underscore > 0 &&
               IsNumber(std::string_view(name).substr(underscore + 1)) &&
               singleFields.count(name.substr(0, underscore)) == 0) {
      column.role = CsvColumn::Role::Multi;
      column.name = name.substr(0, underscore);
    } else {
      column.role = CsvColumn::Role::Single;
      column.name = name;
    }
  }
  if (!haveKey) {
    error = "the header has no spell key column \"" + keyColumn +
            "\" (name it with --spell-key)";
    return false;
  }
  return true;
}

std::string BuildCsvRequest(const std::string& mode,
                            const std::vector<CsvColumn>& columns,
                            const CsvSpell& spell) {
  using rapidjson::SizeType;
  // Over the throwing allocator: out of memory ends this spell, not the run.
  using Text =
      rapidjson::GenericStringBuffer<rapidjson::UTF8<>, ThrowingJsonAllocator>;
  Text text;
  rapidjson::Writer<Text, rapidjson::UTF8<>, rapidjson::UTF8<>,
                    ThrowingJsonAllocator>
      writer(text);
  auto string = [&writer](const std::string& value) {
    writer.String(value.data(), static_cast<SizeType>(value.size()));
  };
  writer.StartObject();
  writer.Key("Group");
  string(mode);
  writer.Key("Spell");
  writer.StartObject();
  writer.Key("Id");
  string(spell.id);
  writer.Key("Episodes");
  writer.StartArray();
  for (const std::vector<std::string>& row : spell.rows) {
    const std::size_t cells = std::min(row.size(), columns.size());
    std::map<std::string, std::vector<const std::string*>> multi;
    for (std::size_t i = 0; i < cells; ++i) {
      if (columns[i].role == CsvColumn::Role::Multi) {
        // A field whose cells are all empty is left out, not sent empty.
        if (!row[i].empty()) multi[columns[i].name].push_back(&row[i]);
      }
    }
    writer.StartObject();
    for (std::size_t i = 0; i < cells; ++i) {
      const CsvColumn& column = columns[i];
      if (column.role == CsvColumn::Role::Single) {
        writer.Key(column.name.data(),
                   static_cast<SizeType>(column.name.size()));
        string(row[i]);
      } else if (column.role == CsvColumn::Role::Multi) {
        // Written once, where its first column stands.
        auto values = multi.find(column.name);
        if (values == multi.end()) continue;
        writer.Key(column.name.data(),
                   static_cast<SizeType>(column.name.size()));
        writer.StartArray();
        for (const std::string* value : values->second) string(*value);
        writer.EndArray();
        multi.erase(values);
      }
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
