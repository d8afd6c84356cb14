// `orvane refdata check`: reads a reference folder record by record with the
// library's own reader and integer and rule type rules, names every record
// that the library would misread, skip or choke on, and then lets the
// library's own load and mode preparation give the verdict.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "modes/apc_processor.h"
#include "modes/nac_processor.h"
#include "referencedata/blowfish_cipher.h"
#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_data.h"
#include "referencedata/reference_file_loaders.h"
#include "referencedata/reference_files.h"
#include "tools/commands.h"
#include "tools/reference_fingerprint.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;

// The values index Report::counts, so reordering them would swap what errors(), warnings() and
// notes() return.
enum class Severity { Error, Warning, Note };

// `record` counts from 1 without the header and `line` counts from 1 with it; the two drift
// further apart when fields hold line breaks.
struct Position {
  uint64_t record = 0;
  uint64_t line = 0;
};

// Problems as they are found, each kind of one file shown up to the limit
// and counted beyond it.
class Report {
 public:
  explicit Report(std::size_t perKind,
                  std::vector<std::string>* errorsOnly = nullptr)
      : limit(perKind), collected(errorsOnly) {}

  void Add(Severity severity, const std::string& file, const Position* at,
           const std::string& kind, const std::string& text) {
    // Counted before either early return, so a problem that the limit hides, or that is not
    // collected, still weighs in the totals.
    ++counts[static_cast<int>(severity)];
    if (collected != nullptr) {
      if (severity == Severity::Error)
        collected->push_back(Where(file, at) + ": " + text);
      return;
    }
    // The key joins file and kind, so each kind in each file has its own quota. With a limit of 3
    // the fourth problem of a kind is hidden and adds one to the file's hidden total; a limit of 0
    // shows everything.
    const std::size_t seen = ++shown[file + '\n' + kind];
    if (limit != 0 && seen > limit) {
      ++hidden[file];
      return;
    }
    std::printf("%s: %s: %s\n", Label(severity), Where(file, at).c_str(),
                text.c_str());
  }

  // Closes one file's reports, counting what the limit kept back.
  void EndFile(const std::string& file) {
    if (collected != nullptr) return;
    auto it = hidden.find(file);
    if (it == hidden.end()) return;
    std::printf("%s: %llu more like the above, not shown (see --limit)\n",
                file.c_str(), static_cast<unsigned long long>(it->second));
  }

  uint64_t errors() const { return counts[0]; }
  uint64_t warnings() const { return counts[1]; }
  uint64_t notes() const { return counts[2]; }
  bool printing() const { return collected == nullptr; }

 private:
  static std::string Where(const std::string& file, const Position* at) {
    std::string where = file;
    if (at != nullptr) {
      where += " record " + std::to_string(at->record);
      if (at->line != at->record) {
        where += " (line " + std::to_string(at->line) + ")";
      }
    }
    return where;
  }

  static const char* Label(Severity severity) {
    switch (severity) {
      case Severity::Error:
        return "error";
      case Severity::Warning:
        return "warning";
      case Severity::Note:
        return "note";
    }
    return "";
  }

  std::size_t limit;
  uint64_t counts[3] = {0, 0, 0};
  std::map<std::string, std::size_t> shown;
  std::map<std::string, uint64_t> hidden;
  // Null for a report that prints; otherwise the caller's vector, which must outlive the report.
  std::vector<std::string>* collected;
};

// A field as the report shows it: quoted, with control bytes spelled out,
// since a stray carriage return is exactly what the reader needs to see.
std::string Shown(const std::string& text) {
  static const char* kHex = "0123456789abcdef";
  std::string shown = "\"";
  for (char c : text) {
    // Made unsigned, since a plain char may be negative from 0x80 up and would then pass for a
    // control byte. Those bytes are copied as they are, which keeps UTF-8 readable.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '"' || c == '\\') {
      shown += '\\';
      shown += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      // Two hex digits, high half first: for the byte 0x1b, 0x1b >> 4 is 1 and 0x1b & 0xf is 11,
      // the digit b.
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    } else {
      shown += c;
    }
  }
  return shown + "\"";
}

bool EndsWithCarriageReturn(const std::string& text) {
  return !text.empty() && text.back() == '\r';
}

std::string WithoutCarriageReturn(const std::string& text) {
  return EndsWithCarriageReturn(text) ? text.substr(0, text.size() - 1) : text;
}

// Control bytes, or bytes that do not make UTF-8: what a wrong key or a
// damaged file deciphers to, and what no reference file holds.
bool IsText(const std::string& field) {
  // Walks one character at a time: a byte below 0x80 stands alone, any other must be a lead byte
  // with its continuation bytes behind it. An empty field is text.
  std::size_t i = 0;
  while (i < field.size()) {
    const auto byte = static_cast<unsigned char>(field[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') ||
          byte == 0x7f) {
        return false;
      }
      ++i;
      continue;
    }
    std::size_t length = 0;
    // 0xc0 and 0xc1 could only begin overlong forms of ASCII, and bytes above 0xf4 would go past
    // U+10FFFF, so neither is taken as a lead byte. Nor is 0x80 to 0xbf, a continuation byte out
    // of place.
    if (byte >= 0xc2 && byte <= 0xdf) {
      length = 2;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      length = 3;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      length = 4;
    } else {
      return false;
    }
    // A character cut off by the end of the field is not text; the test also keeps the loop below
    // inside the string.
    if (i + length > field.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      // A continuation byte has the top bits 10: 0xa9 & 0xc0 is 0x80 and passes, 0x41 & 0xc0 is
      // 0x40 and fails.
      if ((static_cast<unsigned char>(field[i + k]) & 0xc0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

bool HasNonText(const std::vector<std::string>& fields) {
  for (const std::string& field : fields) {
    if (!IsText(field)) return true;
  }
  return false;
}

std::string Plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string Modes(const std::vector<const char*>& modes) {
  std::string text = modes.size() == 1 ? "mode " : "modes ";
  for (std::size_t i = 0; i < modes.size(); ++i) {
    // The last name is joined with "and", earlier ones with commas: three names would read "modes
    // a, b and c".
    if (i > 0) text += i + 1 == modes.size() ? " and " : ", ";
    text += modes[i];
  }
  return text;
}

// Whether the plain text ends with a newline once the padding quotes are
// taken off. The cipher works block by block, so the last two blocks
// decipher on their own. A file with nothing but quotes there passes.
bool EndsWithLineEnd(const std::string& path, uintmax_t size,
                     std::string_view key) {
  // ScanFile calls this only for a multiple of 8 that is at least 8, so `size - tail` cannot wrap
  // below zero and falls on a block boundary: 24 bytes give a tail of 16, read from offset 8.
  const std::size_t tail = size >= 16 ? 16 : 8;
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(size - tail));
  uint8_t bytes[16] = {};
  in.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(tail));
  // A read that falls short says nothing about the line end, so it passes here.
  if (static_cast<std::size_t>(in.gcount()) != tail) return true;
  BlowfishCipher cipher;
  cipher.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  cipher.Decipher(bytes, bytes, tail);
  std::size_t end = tail;
  while (end > 0 && bytes[end - 1] == '"') --end;
  return end == 0 || bytes[end - 1] == '\n';
}

using RecordVisitor =
    std::function<void(const std::vector<std::string>&, const Position&)>;

// `opened` stays false for a file that ScanFile gave up on early, and CheckRequiredNames then
// skips it. `loaded` counts the records handed to the visitor.
struct FileOutcome {
  bool opened = false;
  uint64_t loaded = 0;
};

// Reads one file exactly as its loader does and calls `visit` for each
// record the loader takes. Reports a missing or unreadable file, a length
// that is not whole blocks, the record whose field count ends the load
// (with how many records that leaves unread), carriage-return line ends and
// bytes that are not text.
FileOutcome ScanFile(const std::string& folder, const ReferenceFile& file,
                     std::string_view key, Severity carriageReturnSeverity,
                     const char* carriageReturnConsequence, Report& report,
                     const RecordVisitor& visit) {
  FileOutcome outcome;
  const std::string name = file.name;
  const std::string path = folder + name;
  std::error_code failure;
  // The kind of file is settled before the reader opens it, so a missing file, a folder and a pipe
  // each get their own message. Each case returns with `opened` still false.
  if (!fs::exists(path, failure)) {
    report.Add(Severity::Error, name, nullptr, "missing",
               "missing: the library cannot load it, so preparation fails");
    return outcome;
  }
  if (fs::is_directory(path, failure)) {
    report.Add(Severity::Error, name, nullptr, "not-a-file",
               "is a folder, not a file: the library cannot load it, so "
               "preparation fails");
    return outcome;
  }
  if (!fs::is_regular_file(path, failure)) {
    report.Add(Severity::Error, name, nullptr, "not-a-file",
               "is not a regular file (a pipe or a device): the library "
               "refuses it, so preparation fails");
    return outcome;
  }
  const uintmax_t size = fs::file_size(path, failure);
  // A file of 1003 bytes leaves 1003 % 8 = 3. The scan goes on after this error, so problems in
  // the records are still reported.
  if (!failure && size % 8 != 0) {
    report.Add(Severity::Error, name, nullptr, "length",
               "is " + std::to_string(size) +
                   " bytes, not a whole number of 8-byte blocks: its last " +
                   std::to_string(size % 8) +
                   " bytes decipher to noise (was it cut short?)");
  }
  // Asked only of whole blocks, so a file of uneven length gets the error above and not this one
  // as well. A file of 0 bytes skips both tests and is left to the check for no records at the
  // end.
  if (!failure && size >= 8 && size % 8 == 0 &&
      !EndsWithLineEnd(path, size, key)) {
    report.Add(Severity::Error, name, nullptr, "line-end",
               "does not end with a line end (after its padding): its last "
               "record may be cut short (was the file cut?)");
  }
  EncryptedCsvReader reader;
  CsvReaderOptions options;
  options.skipHeader = file.skipsHeader;
  if (!reader.Open(path, key, options)) {
    report.Add(Severity::Error, name, nullptr, "missing",
               "cannot be opened: the library cannot load it, so "
               "preparation fails");
    return outcome;
  }
  outcome.opened = true;
  Position at;
  at.line = file.skipsHeader ? 2 : 1;
  uint64_t carriageReturns = 0;
  Position firstCarriageReturn;
  bool nonText = false;
  for (;;) {
    const unsigned count = reader.NextRecord();
    if (count == 0) break;
    ++at.record;
    const auto& fields = reader.fields();
    // Checked first: a wrong key usually garbles the first record's shape.
    if (!nonText && HasNonText(fields)) {
      // Said once for each file and not tested again after that; with a wrong key, record after
      // record could repeat it.
      nonText = true;
      report.Add(Severity::Error, name, &at, "non-text",
                 "deciphers to bytes that are neither text nor UTF-8: is the "
                 "key right, or is the file damaged?");
    }
    const bool fits =
        file.atLeast ? count >= file.fields : count == file.fields;
    if (!fits) {
      // Settled before the loop below, which moves the reader on and may change what `fields`
      // refers to.
      const bool blank = count == 1 && fields[0].empty();
      uint64_t unread = 0;
      while (reader.NextRecord() != 0) ++unread;
      // Only a blank last line loses nothing. Anything else is a file the
      // library stops reading before its end (a blank line in the middle,
      // a record cut short): it still prepares, with part of the file.
      const bool damage = unread > 0 || !blank;
      // A blank record with nothing after it is only a warning. The same record with 3 more behind
      // it, or a last record with the wrong number of fields that is not blank, is an error.
      report.Add(
          damage ? Severity::Error : Severity::Warning, name, &at, "early-end",
          "has " + Plural(count, "field", "fields") + " where " +
              (file.atLeast ? "at least " : "") + std::to_string(file.fields) +
              " are needed: the load ends here, leaving " +
              Plural(unread, "record", "records") + " after it unread");
      break;
    }
    if (EndsWithCarriageReturn(fields.back())) {
      if (carriageReturns++ == 0) firstCarriageReturn = at;
    }
    visit(fields, at);
    ++outcome.loaded;
    at.line += 1;
    for (const std::string& field : fields) {
      for (char c : field) at.line += c == '\n' ? 1 : 0;
    }
  }
  // Severity and consequence come from the table in ScanFolder, because what a kept carriage
  // return spoils depends on the last column of the file at hand.
  if (carriageReturns > 0) {
    report.Add(carriageReturnSeverity, name, &firstCarriageReturn,
               "carriage-return",
               "carriage-return line ends (" + std::to_string(carriageReturns) +
                   " of " + Plural(outcome.loaded, "record", "records") +
                   "): the last field of each keeps the carriage return, "
                   "so " +
                   carriageReturnConsequence);
  }
  // `at.record` tells a file without records from one whose first record ended the load; that one
  // has also loaded nothing, but already has its early-end report.
  if (outcome.loaded == 0 && at.record == 0) {
    report.Add(Severity::Error, name, nullptr, "empty",
               "holds no records (" + std::to_string(size) +
                   " bytes): the library loads it as an empty table");
  }
  return outcome;
}

// What the checks of later files need from earlier ones, as the loaders
// would have stored it.
struct Tables {
  // Indexed as kReferenceFiles is; CheckRequiredNames relies on 0 being ValidationLists.csv.enc, 1
  // Lists.csv.enc and 3 the trigger rules.
  FileOutcome files[6];
  std::set<std::string> validationLists;
  std::set<std::string> lists;
  std::set<std::string> rules;
  // Category to the trigger types filed under it. CheckRequiredNames looks up a mode's name here
  // as a category.
  std::map<std::string, std::set<std::string>> triggerTypes;
  // Set by the first rule whose list is missing, so that only that report says where the library
  // stops loading.
  bool missingListSeen = false;
};

void CheckLists(const std::vector<std::string>& fields, const Position& at,
                Tables& tables, Report& report) {
  // Stored before the number is judged, so a list with a bad number still counts as present for
  // the rules that name it. The fixed indexes rely on ScanFile passing on only records with the
  // field count the file needs.
  tables.lists.insert(fields[0]);
  const std::string& number = fields[2];
  if (number.empty() || ParseReferenceInteger(number)) return;
  // Carriage returns are reported once for the whole file.
  const std::string bare = WithoutCarriageReturn(number);
  // "12\r" ends here, since "12" parses; "12x\r" goes on to be reported, because more than the
  // carriage return is wrong with it.
  if (bare != number && (bare.empty() || ParseReferenceInteger(bare))) return;
  report.Add(Severity::Warning, "Lists.csv.enc", &at, "integer",
             "the number " + Shown(number) + " of list " + Shown(fields[0]) +
                 " is not a whole decimal number in the signed 32-bit "
                 "range: it is stored as -1");
}

// A record that is ignored, or whose list is missing, returns before the insert at the end, so a
// service line that names its rule is reported as well. A bad number is reported but does not keep
// the rule out.
void CheckRuleDefinition(const std::vector<std::string>& fields,
                         const Position& at, Tables& tables, Report& report) {
  const char* file = "RuleDefs.csv.enc";
  if (fields[0].empty()) {
    report.Add(Severity::Warning, file, &at, "empty-id",
               "has an empty rule id: the record is ignored");
    return;
  }
  if (!FindRuleType(fields[1])) {
    report.Add(Severity::Warning, file, &at, "rule-type",
               "rule " + Shown(fields[0]) + " has the unknown rule type " +
                   Shown(fields[1]) + ": the record is ignored");
    return;
  }
  // Indexes 3 to 5 are columns 4 to 6 in the messages; index 5 is the threshold. Empty ones are
  // not reported.
  for (std::size_t column = 3; column < 6; ++column) {
    const std::string& text = fields[column];
    if (text.empty()) continue;
    const std::optional<int32_t> number = ParseReferenceInteger(text);
    if (!number) {
      report.Add(Severity::Warning, file, &at, "integer",
                 "column " + std::to_string(column + 1) + " " + Shown(text) +
                     " is not a whole decimal number in the signed 32-bit "
                     "range: the record's positions and threshold all take "
                     "their defaults 1, 1 and 0");
      // One bad number resets all three values, so the columns after it no longer matter.
      break;
    }
    // 40000 is a valid 32-bit number but above the 16-bit maximum of 32767, so it is reported
    // along with the value that ThresholdOf keeps.
    if (column == 5 && (*number < INT16_MIN || *number > INT16_MAX)) {
      const int16_t kept = ThresholdOf(*number);
      report.Add(Severity::Warning, file, &at, "threshold",
                 "the threshold " + text +
                     " does not fit in 16 bits: it is read as " +
                     std::to_string(kept));
    }
  }
  const std::string& list = fields[6];
  // An empty name asks for no list. The lookup holds only once Lists.csv.enc has been scanned.
  if (!list.empty() && tables.lists.count(list) == 0) {
    std::string text = "rule " + Shown(fields[0]) + " names the list " +
                       Shown(list) + ", which Lists.csv.enc does not hold";
    if (EndsWithCarriageReturn(list)) {
      text += " (the name ends with a carriage return)";
    }
    if (!tables.missingListSeen) {
      text +=
          ": the library stops loading here with \"Rule missing from list "
          "table\", so preparation fails and the files after "
          "RuleDefs.csv.enc are not loaded";
    }
    tables.missingListSeen = true;
    report.Add(Severity::Error, file, &at, "missing-list", text);
    return;
  }
  tables.rules.insert(fields[0]);
}

void CheckServiceLineRule(const std::vector<std::string>& fields,
                          const Position& at, Tables& tables, Report& report) {
  // The loader skips these before it looks at their rule ids.
  if (fields[4].empty()) return;
  // Both columns are tested before giving up, so a row with two undefined rules gets two errors.
  // An empty rule id is reported too, since CheckRuleDefinition does not store one.
  bool stored = true;
  for (std::size_t column : {3u, 6u}) {
    if (tables.rules.count(fields[column]) != 0) continue;
    report.Add(Severity::Error, kTriggerRulesFile.name, &at, "missing-rule",
               "service line " + Shown(fields[4]) + " names the " +
                   (column == 3 ? "rule " : "gate rule ") +
                   Shown(fields[column]) + " (column " +
                   std::to_string(column + 1) +
                   "), which RuleDefs.csv.enc does not define: the row "
                   "cannot be stored, so preparation fails");
    stored = false;
  }
  if (!stored) return;
  // Only a row that can be stored counts here. If all rows of a mode's category fail above,
  // CheckRequiredNames reports the default trigger type as absent too.
  tables.triggerTypes[fields[0]].insert(
      std::string(FiledTriggerType(fields[0], fields[1])));
}

// What the grouping modes need when they prepare, as the modes state it.
// The verdict comes from the modes themselves; these say what a failed one
// was missing, and which fields a missing validation list leaves
// unchecked.
struct ModeNeeds {
  const char* mode;
  // A reference, not a copy: the vector behind it has to live as long as the static table in
  // NeedsOfModes.
  const std::vector<ValidatedField>& fields;
  std::vector<const char*> lists;
};

const std::vector<ModeNeeds>& NeedsOfModes() {
  static const std::vector<ModeNeeds> modes = {
      {ApcProcessor::kName, ApcProcessor::ValidatedFields(),
       ApcProcessor::NeededLists()},
      {NacProcessor::kName, NacProcessor::ValidatedFields(),
       NacProcessor::NeededLists()}};
  return modes;
}

// A named list some modes need, or a validation list some modes check a
// field against (`field`), with those modes in the order above.
struct RequiredList {
  const char* name;
  // Null in the entries of RequiredLists, where no field is involved.
  const char* field;
  std::vector<const char*> modes;
};

// The list named `name` among `all`, added when new.
RequiredList& ListIn(std::vector<RequiredList>& all, const char* name,
                     const char* field) {
  // Compared as text, because two modes may name the same list through different pointers. An
  // entry that is already there keeps the `field` it was made with.
  auto it = std::find_if(all.begin(), all.end(), [name](const auto& list) {
    return std::string_view(list.name) == name;
  });
  // The reference points into `all` and holds only until another entry is added, so the callers
  // use it at once.
  return it != all.end() ? *it
                         : all.emplace_back(RequiredList{name, field, {}});
}

const std::vector<RequiredList>& RequiredLists() {
  static const std::vector<RequiredList> lists = [] {
    std::vector<RequiredList> all;
    for (const ModeNeeds& needs : NeedsOfModes()) {
      for (const char* name : needs.lists) {
        // Grouped by list, not by mode: a list that both modes need becomes one entry with two
        // modes, and so one message.
        ListIn(all, name, nullptr).modes.push_back(needs.mode);
      }
    }
    return all;
  }();
  return lists;
}

const std::vector<RequiredList>& CheckedFields() {
  static const std::vector<RequiredList> fields = [] {
    std::vector<RequiredList> all;
    for (const ModeNeeds& needs : NeedsOfModes()) {
      for (const ValidatedField& field : needs.fields) {
        ListIn(all, field.list, field.field).modes.push_back(needs.mode);
      }
    }
    return all;
  }();
  return fields;
}

void CheckRequiredNames(const Tables& tables, Report& report) {
  // A file that was not opened already has its own error; without this test each list expected in
  // it would be reported on top.
  if (tables.files[0].opened) {
    for (const RequiredList& field : CheckedFields()) {
      if (tables.validationLists.count(field.name) != 0) continue;
      // Only a note, because preparation goes on with the field unchecked, while a list missing in
      // the next block makes preparation fail.
      report.Add(Severity::Note, "ValidationLists.csv.enc", nullptr, "required",
                 std::string("has no list \"") + field.name +
                     "\": " + Modes(field.modes) + " leave" +
                     (field.modes.size() == 1 ? "s" : "") + " the field \"" +
                     field.field + "\" unchecked");
    }
  }
  if (tables.files[1].opened) {
    for (const RequiredList& list : RequiredLists()) {
      if (tables.lists.count(list.name) != 0) continue;
      report.Add(Severity::Error, "Lists.csv.enc", nullptr, "required",
                 std::string("has no list \"") + list.name + "\", which " +
                     Modes(list.modes) +
                     (list.modes.size() == 1 ? " needs" : " need") +
                     " to prepare: preparation fails");
    }
  }
  if (tables.files[3].opened) {
    for (const ModeNeeds& needs : NeedsOfModes()) {
      const char* mode = needs.mode;
      // A category that is absent and one that lacks the default trigger type give the same error,
      // since the mode cannot prepare in either case.
      auto types = tables.triggerTypes.find(mode);
      if (types != tables.triggerTypes.end() &&
          types->second.count(kDefaultTriggerType) != 0) {
        continue;
      }
      report.Add(Severity::Error, kTriggerRulesFile.name, nullptr, "required",
                 std::string("has no rows under category \"") + mode +
                     "\" with trigger type \"" + kDefaultTriggerType +
                     "\", which mode " + mode +
                     " needs to prepare: preparation fails");
    }
  }
}

// The library's own answer: load the folder and prepare both modes.
bool LibraryPrepares(const std::string& folder, std::string_view key) {
  ReferenceData data;
  try {
    // Load fails in two ways, by returning false and by throwing RuleMissingFromListTable, and
    // both count as a failed preparation. Any other exception passes through to the caller.
    if (!data.Load(folder, key)) return false;
  } catch (const RuleMissingFromListTable&) {
    return false;
  }
  ApcProcessor apc;
  NacProcessor nac;
  const bool apcReady = apc.Prepare(data);
  const bool nacReady = nac.Prepare(data);
  return apcReady && nacReady;
}

// Reads the six files as the library does and reports what it finds.
void ScanFolder(const std::string& folder, std::string_view key, Report& report,
                Tables& tables) {
  using Visit =
      std::function<void(const std::vector<std::string>&, const Position&)>;
  // One visitor for each file. The loop below uses a single index for kReferenceFiles, `visitors`,
  // `effects` and tables.files, so a change of order or number has to be made in all of them. The
  // last two files have nothing to cross-check and get only ScanFile's own tests.
  const Visit visitors[6] = {
      [&](const auto& fields, const Position&) {
        tables.validationLists.insert(fields[0]);
      },
      [&](const auto& fields, const Position& at) {
        CheckLists(fields, at, tables, report);
      },
      [&](const auto& fields, const Position& at) {
        CheckRuleDefinition(fields, at, tables, report);
      },
      [&](const auto& fields, const Position& at) {
        CheckServiceLineRule(fields, at, tables, report);
      },
      [](const auto&, const Position&) {},
      [](const auto&, const Position&) {},
  };
  struct CarriageReturnEffect {
    Severity severity;
    const char* consequence;
  };
  // Only the fourth is a note, so carriage returns in that file do not fail a strict check, while
  // in the other five they do.
  const CarriageReturnEffect effects[6] = {
      {Severity::Warning,
       "no field value ever matches the valid values of column 2"},
      {Severity::Warning, "every number in column 3 is stored as -1"},
      {Severity::Warning,
       "no list named in column 7 is found (\"Rule missing from list "
       "table\")"},
      {Severity::Note,
       "only fields after the seventh keep it, which the library does not "
       "use"},
      {Severity::Warning,
       "every programme of care in the answers ends with it"},
      {Severity::Warning, "every output code in the answers ends with it"},
  };
  // The order matters: Lists.csv.enc fills tables.lists before the rules are checked against it,
  // and RuleDefs.csv.enc fills tables.rules before the service lines are. The other way round,
  // names that exist would be reported as missing.
  for (std::size_t i = 0; i < kReferenceFiles.size(); ++i) {
    const ReferenceFile& file = kReferenceFiles[i];
    tables.files[i] = ScanFile(folder, file, key, effects[i].severity,
                               effects[i].consequence, report, visitors[i]);
    report.EndFile(file.name);
    // Skipped while errors are being collected, which keeps stdout free for the caller's own
    // output.
    if (tables.files[i].opened && report.printing()) {
      std::printf("%s: %s loaded\n", file.name,
                  Plural(tables.files[i].loaded, "record", "records").c_str());
    }
  }
  CheckRequiredNames(tables, report);
}

}  // namespace

// Lets DecryptFile put a whole deciphered file to the test that the scan applies to single fields.
// An empty text passes.
bool IsPlainText(const std::string& text) { return IsText(text); }

// True means the folder is refused and the reasons are on `messages`; false means no error was
// found and nothing was printed. The answer rests on the scan alone: LibraryPrepares is not asked.
bool RefuseDamagedReference(const std::string& folderOption,
                            std::FILE* messages) {
  std::vector<std::string> errors;
  // Given a vector, the report gathers every error and prints nothing itself. Warnings and notes
  // are not gathered, so they do not refuse a folder.
  Report report(0, &errors);
  Tables tables;
  ScanFolder(FolderText(folderOption), ReferenceDataKey(), report, tables);
  if (errors.empty()) return false;
  std::fprintf(messages, "orvane: the reference data in %s is damaged:\n",
               folderOption.c_str());
  constexpr std::size_t kShown = 10;
  // With 13 errors, ten are listed and the line after them says "and 3 more".
  for (std::size_t i = 0; i < errors.size() && i < kShown; ++i) {
    std::fprintf(messages, "orvane:   %s\n", errors[i].c_str());
  }
  if (errors.size() > kShown) {
    std::fprintf(messages, "orvane:   and %zu more\n", errors.size() - kShown);
  }
  std::fprintf(messages,
               "orvane: nothing was grouped; 'orvane refdata check %s' "
               "reports it all, and --accept-damaged-reference groups with "
               "the folder as the library loads it\n",
               folderOption.c_str());
  return true;
}

int RunCheck(const CheckOptions& options) {
  std::error_code failure;
  if (!fs::is_directory(options.folder, failure)) {
    std::fprintf(stderr,
                 fs::exists(options.folder, failure)
                     ? "orvane: %s is not a folder\n"
                     : "orvane: the reference folder %s does not exist\n",
                 options.folder.c_str());
    return kExitDataProblem;
  }
  const std::string folder = FolderText(options.folder);
  const std::string_view key =
      options.key.empty() ? ReferenceDataKey() : std::string_view(options.key);
  Report report(options.limit);
  Tables tables;
  ScanFolder(folder, key, report, tables);

  // Asked whatever the scan found: the scan explains, but the library's own answer decides whether
  // preparation succeeds.
  const bool prepares = LibraryPrepares(folder, key);
  // Keeps a failed preparation from being summed up as "0 errors". It has to come before `counts`
  // is built, or the total would miss it.
  if (!prepares && report.errors() == 0) {
    report.Add(Severity::Error, options.folder, nullptr, "verdict",
               "the library does not prepare with this folder, for a reason "
               "this check does not name");
  }
  const std::string counts = Plural(report.errors(), "error", "errors") + ", " +
                             Plural(report.warnings(), "warning", "warnings") +
                             ", " + Plural(report.notes(), "note", "notes");
  // Which tables these are, whatever the folder's name or the files' dates:
  // `group` and `compare` show the same text with their results.
  std::string fingerprint;
  std::string unreadable;
  // A fingerprint that cannot be made changes only this line, not the exit code.
  if (ReferenceFingerprint(folder, key, fingerprint, unreadable)) {
    std::printf("fingerprint %s\n", fingerprint.c_str());
  } else {
    std::printf("fingerprint unknown (%s)\n", unreadable.c_str());
  }
  if (!prepares) {
    std::printf("preparation fails (%s)\n", counts.c_str());
  } else if (report.errors() > 0) {
    std::printf("preparation succeeds, though this check found errors (%s)\n",
                counts.c_str());
  } else {
    std::printf("preparation succeeds (%s)\n", counts.c_str());
  }
  // Errors fail the check even when the library prepares, as it can with a file it reads only in
  // part. Warnings fail it only under `strict`, and notes do not.
  if (!prepares || report.errors() > 0) return kExitDataProblem;
  if (options.strict && report.warnings() > 0) return kExitDataProblem;
  return kExitOk;
}

}  // namespace orvane::cli
