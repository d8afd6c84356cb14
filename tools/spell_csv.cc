/*
 * Turns comma-separated text into JSON grouping requests, and writes rows back out as CSV.
 * CsvRowReader hands libcsv one line at a time and queues the rows its callbacks complete. The
 * first row is the header: PlanColumns renames its cells through a ColumnMapping and gives each
 * column a role, so it has to run before any data row is used. The resulting column list is
 * matched to cells by position, and both HeaderMismatches and BuildCsvRequest work from it.
 * Failures come back as text for the caller to print, except a failed parser set-up, which throws.
 */
#include "tools/spell_csv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csv.h>
#include <fstream>
#include <map>
#include <new>

#include "tools/json_text.h"
#include "tools/spelling.h"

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

// The ignored argument is the character that ended the row, or -1 when csv_fini ends it; neither
// changes what the row holds.
void RowCallback(int, void* reader) {
  static_cast<CsvRowReader*>(reader)->EndRow();
}

// getline leaves a lone "\r" from an empty CRLF line. libcsv makes no row of such a line, so Next
// must not take it as the start of one, or the row after it would be reported on the wrong line.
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

}  // namespace

// Splits at the first '=', so "A=B=C" reads A as "B=C". A later rule for the same name or prefix
// replaces the earlier one, which lets rules given after Load override those of the file.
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
  // The size must exceed the two digits' placeholder: a FROM of just "NN" would leave an empty
  // prefix that fits any all-digit header, so it is kept as an exact name.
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
                       // Rename takes the first family that fits, so this order decides. With
                       // DIAG_NN=A and DIAG_1NN=B, DIAG_12 is read as B_2, while DIAG_1 has no
                       // digits left after "DIAG_1" and becomes A_1.
                       return a.first.size() > b.first.size();
                     });
  } else {
    exact[from] = to;
  }
  return true;
}

// Stops at the first bad line; the rules read before it stay in the mapping.
bool ColumnMapping::Load(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  uint64_t number = 0;
  while (std::getline(file, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1 &&
        line.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
      line.erase(0, kByteOrderMark.size());
    }
    // Tested after the carriage return and the byte order mark are gone, so that a CRLF blank line
    // or a marked first comment is not taken for a rule.
    if (line.empty() || line[0] == '#') continue;
    std::string reason;
    if (!Add(line, reason)) {
      error = path + " line " + std::to_string(number) + ": " + reason;
      return false;
    }
  }
  if (file.bad()) {
    error = "reading " + path + " failed";
    return false;
  }
  return true;
}

// Applied once: the result is not looked up again, so A=B and B=C read A as B. A name that no rule
// fits comes back unchanged.
std::string ColumnMapping::Rename(const std::string& name) const {
  auto found = exact.find(name);
  if (found != exact.end()) return found->second;
  for (const auto& [prefix, field] : families) {
    if (name.size() > prefix.size() &&
        name.compare(0, prefix.size(), prefix) == 0 &&
        IsNumber(std::string_view(name).substr(prefix.size()))) {
      if (field.empty()) return field;
      // The digits are kept as written, so DIAG_1 and DIAG_01 remain two names; PlanColumns later
      // uses the number to recognise a multi-valued column.
      return field + "_" + name.substr(prefix.size());
    }
  }
  return name;
}

CsvRowReader::CsvRowReader(std::istream& in)
    : input(in), parser(std::make_unique<csv_parser>()) {
  if (csv_init(parser.get(), 0) != 0) throw std::bad_alloc();
  csv_set_space_func(parser.get(), NoSpace);
}

// csv_free releases only the buffer inside the parser; the unique_ptr then frees the struct. This
// has to be defined here, where csv.h makes csv_parser a complete type.
CsvRowReader::~CsvRowReader() { csv_free(parser.get()); }

void CsvRowReader::EndField(const char* data, std::size_t length) {
  // Needed when one line holds several rows: libcsv also ends a row at a bare carriage return, and
  // Next sets the start only once, before the line is parsed.
  if (current.empty() && rowStart == 0) rowStart = lineNumber;
  current.emplace_back(data != nullptr ? data : "",
                       data != nullptr ? length : 0);
}

// Moves the finished cells into the queue and resets the start to 0, which means that no row is
// open.
void CsvRowReader::EndRow() {
  ready.emplace_back(std::move(current), rowStart);
  current.clear();
  rowStart = 0;
}

bool CsvRowReader::Feed(const std::string& text) {
  // The callbacks run inside this call. A count below the text's size means that the parser
  // stopped early; the failure text set then makes ok() false.
  const std::size_t used = csv_parse(parser.get(), text.data(), text.size(),
                                     FieldCallback, RowCallback, this);
  if (used == text.size()) return true;
  failure = "line " + std::to_string(lineNumber) + ": " +
            csv_strerror(csv_error(parser.get()));
  return false;
}

bool CsvRowReader::Next(std::vector<std::string>& row, uint64_t& line) {
  // Reads on until a row is complete. A line inside a quoted cell completes none, and a line with
  // bare carriage returns may complete several, which later calls take from the queue.
  while (nextReady == ready.size()) {
    ready.clear();
    nextReady = 0;
    if (finished || !failure.empty()) return false;
    std::string text;
    if (std::getline(input, text)) {
      ++lineNumber;
      // getline reaches the end of the input only when the last line has no newline, so the byte
      // count and the text given to the parser include a newline only where there was one.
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
        // Delivers a last row that has no newline. If there is none, the queue stays empty and the
        // next turn of the loop returns false.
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
                 const ColumnMapping& mapping, const std::string& keyColumn,
                 const std::set<std::string>& multiFields,
                 const std::set<std::string>& singleFields,
                 std::vector<CsvColumn>& columns,
                 std::vector<std::string>& notes, std::string& error) {
  // Every column starts as Ignored, so a plain continue below is enough to leave one out.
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
    CsvColumn& column = columns[i];
    column.header = name;
    const std::string position = "column " + std::to_string(i + 1);
    if (!name.empty() && !mapping.empty()) {
      name = mapping.Rename(name);
      // Left out on purpose: nothing to note.
      if (name.empty()) continue;
    }
    if (!name.empty()) {
      // Checked on the name after mapping, so two different headers mapped to one field are
      // refused too. Diagnosis_1 and Diagnosis_2 pass, as they are still distinct here.
      const auto [first, added] = firstColumn.emplace(name, i);
      if (!added) {
        error = "columns " + std::to_string(first->second + 1) + " and " +
                std::to_string(i + 1) + " are both named \"" + name +
                "\": the later cell would silently replace the earlier one; "
                "rename one of them";
        return false;
      }
    }
    if (name.empty()) {
      notes.push_back(position + " has no name; its cells are not sent");
      continue;
    }
    // Compared after mapping, so a rule can supply the key column. Tested before the other roles,
    // which keeps the key out of the episode's items.
    if (name == keyColumn) {
      haveKey = true;
      column.role = CsvColumn::Role::Key;
      column.name = name;
      continue;
    }
    const std::size_t underscore = name.rfind('_');
    if (multiFields.count(name) != 0) {
      column.role = CsvColumn::Role::Multi;
      // Diagnosis_01 adds to Diagnosis, even if the schema does not know that name; if Diagnosis
      // is single-valued, the column stays an item called Diagnosis_01.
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
    std::vector<std::string> names;
    // The headers before mapping are searched, because those are the names the user can see in the
    // file.
    for (const CsvColumn& column : columns) names.push_back(column.header);
    const std::string nearest = NearestSpelling(keyColumn, names);
    if (!nearest.empty()) {
      error += "; did you mean \"" + nearest + "\"? --spell-key " + nearest +
               " or --column " + nearest + "=" + keyColumn + " reads it";
    }
    return false;
  }
  return true;
}

std::vector<std::string> HeaderMismatches(const std::vector<CsvColumn>& columns,
                                          const std::string& mode,
                                          const ModeFields& fields) {
  std::vector<std::string> lines;
  const std::vector<std::string>& names = fields.names;
  std::set<std::string> supplied;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const CsvColumn& column = columns[i];
    if (column.role != CsvColumn::Role::Single &&
        column.role != CsvColumn::Role::Multi) {
      continue;
    }
    // Holds the field rather than the header, so one column such as Diagnosis_3 is enough to
    // supply a required Diagnosis. The key column supplies nothing here.
    supplied.insert(column.name);
    if (std::find(names.begin(), names.end(), column.name) != names.end()) {
      continue;
    }
    std::string line =
        "column " + std::to_string(i + 1) + " \"" + column.header + "\"";
    if (column.name != column.header) {
      line += " (read as \"" + column.name + "\")";
    }
    line += " matches no field of mode " + mode;
    const std::string nearest = NearestSpelling(column.name, names);
    if (!nearest.empty()) line += " (did you mean \"" + nearest + "\"?)";
    lines.push_back(std::move(line));
  }
  for (const std::string& field : fields.required) {
    if (supplied.count(field) == 0) {
      lines.push_back("no column supplies \"" + field + "\", which mode " +
                      mode + " requires");
    }
  }
  return lines;
}

std::string BuildCsvRequest(const std::string& mode,
                            const std::vector<CsvColumn>& columns,
                            const CsvSpell& spell,
                            const std::vector<std::string>& extraItems) {
  using rapidjson::SizeType;
  JsonText text;
  JsonTextWriter writer(text);
  // Passes the length along, so a cell is not cut at a NUL byte.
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
  for (const std::vector<std::string>& row : spell.rows) {
    const std::size_t cells = std::min(row.size(), columns.size());
    // Gathered in a first pass because the writer cannot go back to an array it has closed. The
    // pointers refer to cells of the spell, which does not change meanwhile.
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
        // Erasing marks the field as written, so its later columns are passed over. Diagnosis_1,
        // Sex, Diagnosis_2 with cells A, 1, B give "Diagnosis":["A","B"], then "Sex":"1".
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
    // csv_write returns the length the quoted cell needs, even if the buffer is shorter, so the
    // append relies on the resize above. The three bytes a"b take 6 of the 8 bytes reserved; an
    // empty cell becomes two quotes.
    const std::size_t length = csv_write(quoted.data(), quoted.size(),
                                         cells[i].data(), cells[i].size());
    out.append(quoted.data(), length);
  }
  out.push_back('\n');
}

}  // namespace orvane::cli
