// `orvane refdata check` and the damage check before grouping: both listen
// to the library's own load of the folder (referencedata/load_reporter.h),
// name every record it skips, changes or stops at, and let the modes'
// preparation on the tables of that same load give the verdict. Nothing here
// reads the files again, so a check cannot disagree with the load.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "modes/apc_processor.h"
#include "modes/nac_processor.h"
#include "referencedata/load_reporter.h"
#include "referencedata/reference_data.h"
#include "referencedata/reference_file_loaders.h"
#include "referencedata/reference_files.h"
#include "tools/cli/commands.h"
#include "tools/io/shown_text.h"
#include "tools/refdata/mode_needs.h"
#include "tools/refdata/reference_fingerprint.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;

enum class Severity { Error, Warning, Note };

using Position = RecordPlace;

// Problems as they are found, each kind of one file shown up to the limit
// and counted beyond it.
class Report {
 public:
  explicit Report(std::size_t perKind,
                  std::vector<std::string>* errorsOnly = nullptr)
      : limit(perKind), collected(errorsOnly) {}

  void Add(Severity severity, const std::string& file, const Position* at,
           const std::string& kind, const std::string& text) {
    ++counts[static_cast<int>(severity)];
    if (collected != nullptr) {
      if (severity == Severity::Error)
        collected->push_back(Where(file, at) + ": " + text);
      return;
    }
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
  std::vector<std::string>* collected;
};

// A field as the report shows it: quoted, with control bytes spelled out,
// since a stray carriage return is exactly what the reader needs to see.
std::string Shown(std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  std::string shown = "\"";
  for (char c : text) {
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
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    } else {
      shown += c;
    }
  }
  return shown + "\"";
}

bool EndsWithCarriageReturn(std::string_view text) {
  return !text.empty() && text.back() == '\r';
}

std::string_view WithoutCarriageReturn(std::string_view text) {
  return EndsWithCarriageReturn(text) ? text.substr(0, text.size() - 1) : text;
}

// Control bytes, or bytes that do not make UTF-8: what a wrong key or a
// damaged file deciphers to, and what no reference file holds.
bool IsText(std::string_view field) {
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
    if (byte >= 0xc2 && byte <= 0xdf) {
      length = 2;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      length = 3;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      length = 4;
    } else {
      return false;
    }
    if (i + length > field.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(field[i + k]) & 0xc0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

bool HasNonText(const std::vector<std::string_view>& fields) {
  for (std::string_view field : fields) {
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
    if (i > 0) text += i + 1 == modes.size() ? " and " : ", ";
    text += modes[i];
  }
  return text;
}

// What each file's carriage-return line ends do to what the library loads.
// Where they reach a value the grouping reads, every answer that uses the
// file is wrong, so the file is damaged for grouping.
struct CarriageReturnEffect {
  Severity severity;
  const char* consequence;
};

constexpr CarriageReturnEffect kCarriageReturnEffects[6] = {
    {Severity::Error,
     "no field value ever matches the valid values of column 2"},
    {Severity::Error, "every number in column 3 is stored as -1"},
    {Severity::Error,
     "no list named in column 7 is found (\"Rule missing from list "
     "table\")"},
    {Severity::Note,
     "only fields after the seventh keep it, which the library does not "
     "use"},
    {Severity::Error, "every programme of care in the answers ends with it"},
    {Severity::Error, "every output code in the answers ends with it"},
};

// What a spreadsheet's "CSV UTF-8" puts before a table's first byte.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::size_t IndexOf(const ReferenceFile& file) {
  return static_cast<std::size_t>(&file - kReferenceFiles.data());
}

// What a padding is, for the note that names it.
std::string PaddingName(Padding padding, std::string_view bytes) {
  switch (padding) {
    case Padding::kFiller: {
      const bool nul = bytes.find_first_not_of('\0') == std::string_view::npos;
      const bool blank = bytes.find_first_not_of(' ') == std::string_view::npos;
      return nul     ? "NUL bytes"
             : blank ? "blanks"
                     : "NUL bytes, blanks and quotes";
    }
    case Padding::kCountBytes:
      return "PKCS#7";
    case Padding::kZerosThenCount:
      return "ANSI X.923";
    case Padding::kMarkerThenZeros:
      return "ISO/IEC 7816-4";
    case Padding::kNone:
      break;
  }
  return "padding";
}

std::string PlainName(const ReferenceFile& file) {
  return std::string(PlainFileName(file));
}

// The command that enciphers `source` (a folder, or one plain table of
// `folder`) into `folder`, beside the plain tables.
std::string EncryptCommand(const std::string& source,
                           const std::string& folder) {
  return "orvane refdata encrypt " + ShellQuoted(source) + " " +
         ShellQuoted(folder);
}

// Which of the folder's enciphered files are missing while their plain
// tables lie beside them (by index into kReferenceFiles), and whether all
// six plain tables are there.
struct PlainTables {
  bool missing[6] = {};
  bool all = true;
  bool any = false;
};

PlainTables FindPlainTables(const std::string& folder) {
  PlainTables plain;
  for (std::size_t i = 0; i < kReferenceFiles.size(); ++i) {
    std::error_code failure;
    const bool enciphered =
        fs::exists(folder + kReferenceFiles[i].name, failure);
    const bool table =
        fs::is_regular_file(folder + PlainName(kReferenceFiles[i]), failure);
    plain.all = plain.all && table;
    plain.missing[i] = table && !enciphered;
    plain.any = plain.any || plain.missing[i];
  }
  return plain;
}

// Listens to one load of a folder and reports, file by file, what it skips,
// changes, stops at, and how each file ends.
class CheckListener : public LoadReporter {
 public:
  CheckListener(const std::string& folderText, const std::string& folderShown,
                Report& into)
      : folder(folderText),
        shown(folderShown),
        report(into),
        plain(FindPlainTables(folderText)) {
    if (plain.all && plain.any) {
      // Said once for the folder rather than once for each missing file.
      report.Add(Severity::Error, shown, nullptr, "plain",
                 "holds plain reference tables (ValidationLists.csv and the "
                 "rest) where the library reads enciphered ones "
                 "(ValidationLists.csv.enc and the rest); this enciphers "
                 "them beside the plain ones: " +
                     EncryptCommand(folder, folder));
    }
  }

  // Whether the load opened the file (a load that ends with "Rule missing
  // from list table" opens none after it).
  bool opened(std::size_t index) const { return files[index].opened; }
  // Every file that holds records deciphers to bytes that are no text from
  // its first record on: the folder is not enciphered with this key.
  bool NoFileIsText() const {
    std::size_t withRecords = 0;
    std::size_t noText = 0;
    for (const FileState& state : files) {
      withRecords += state.firstSeen ? 1 : 0;
      noText += state.firstNonText ? 1 : 0;
    }
    return withRecords > 0 && noText == withRecords;
  }

  void Unopened(const ReferenceFile& file, OpenFailure why) override {
    const std::size_t index = IndexOf(file);
    const std::string name = file.name;
    switch (why) {
      case OpenFailure::kMissing:
        if (plain.missing[index] && plain.all) return;
        if (plain.missing[index]) {
          report.Add(Severity::Error, name, nullptr, "missing",
                     "missing, though its plain table " + PlainName(file) +
                         " is beside it; this enciphers it: " +
                         EncryptCommand(folder + PlainName(file), folder));
          return;
        }
        report.Add(Severity::Error, name, nullptr, "missing",
                   "missing: the library cannot load it, so preparation "
                   "fails");
        return;
      case OpenFailure::kFolder:
        report.Add(Severity::Error, name, nullptr, "not-a-file",
                   "is a folder, not a file: the library cannot load it, so "
                   "preparation fails");
        return;
      case OpenFailure::kNotRegularFile:
        report.Add(Severity::Error, name, nullptr, "not-a-file",
                   "is not a regular file (a pipe or a device): the library "
                   "refuses it, so preparation fails");
        return;
      case OpenFailure::kUnreadable:
      case OpenFailure::kNone:
        report.Add(Severity::Error, name, nullptr, "missing",
                   "cannot be opened: the library cannot load it, so "
                   "preparation fails");
        return;
    }
  }

  void Opened(const ReferenceFile& file) override {
    FileState& state = files[IndexOf(file)];
    state.opened = true;
  }

  void Taken(const ReferenceFile& file,
             const std::vector<std::string_view>& fields,
             const Position& at) override {
    Seen(file, fields, at);
  }

  void Skipped(const ReferenceFile& file,
               const std::vector<std::string_view>& fields, const Position& at,
               SkipReason why, std::size_t column) override {
    // A trigger row missing its rule and its gate is told of twice, once
    // for each column, and read once.
    if (why != SkipReason::kMissingRule || column != 7 ||
        files[IndexOf(file)].lastRead != at.record) {
      Seen(file, fields, at, why != SkipReason::kMissingList);
    }
    const std::string name = file.name;
    switch (why) {
      case SkipReason::kEmptyRuleId:
        report.Add(Severity::Warning, name, &at, "empty-id",
                   "has an empty rule id: the record is ignored");
        return;
      case SkipReason::kUnknownRuleType:
        report.Add(Severity::Warning, name, &at, "rule-type",
                   "rule " + Shown(fields[0]) + " has the unknown rule type " +
                       Shown(fields[1]) + ": the record is ignored");
        return;
      case SkipReason::kMissingList: {
        const std::string_view list = fields[6];
        std::string text = "rule " + Shown(fields[0]) + " names the list " +
                           Shown(list) + ", which Lists.csv.enc does not hold";
        if (EndsWithCarriageReturn(list)) {
          text += " (the name ends with a carriage return)";
        }
        if (!missingListSeen) {
          text +=
              ": the library stops loading here with \"Rule missing from "
              "list table\", so preparation fails and the files after "
              "RuleDefs.csv.enc are not loaded";
        }
        missingListSeen = true;
        report.Add(Severity::Error, name, &at, "missing-list", text);
        return;
      }
      case SkipReason::kMissingRule:
        report.Add(Severity::Error, name, &at, "missing-rule",
                   "service line " + Shown(fields[4]) + " names the " +
                       (column == 4 ? "rule " : "gate rule ") +
                       Shown(fields[column - 1]) + " (column " +
                       std::to_string(column) +
                       "), which RuleDefs.csv.enc does not define: the row "
                       "cannot be stored, so preparation fails");
        return;
      case SkipReason::kEmptyServiceLine:
      case SkipReason::kEmptyServiceLineName:
        // Rows without a service line are how the files leave one out.
        return;
    }
  }

  void NumberChanged(const ReferenceFile& file,
                     const std::vector<std::string_view>& fields,
                     const Position& at, NumberChange how,
                     std::size_t column) override {
    const std::string name = file.name;
    const std::string_view text = fields[column - 1];
    switch (how) {
      case NumberChange::kStoredAsMinusOne: {
        // Carriage returns are reported once for the whole file.
        const std::string_view bare = WithoutCarriageReturn(text);
        if (bare != text && (bare.empty() || ParseReferenceInteger(bare))) {
          return;
        }
        report.Add(Severity::Warning, name, &at, "integer",
                   "the number " + Shown(text) + " of list " +
                       Shown(fields[0]) +
                       " is not a whole decimal number in the signed 32-bit "
                       "range: it is stored as -1");
        return;
      }
      case NumberChange::kDefaultsTaken:
        report.Add(Severity::Warning, name, &at, "integer",
                   "column " + std::to_string(column) + " " + Shown(text) +
                       " is not a whole decimal number in the signed 32-bit "
                       "range: the record's positions and threshold all take "
                       "their defaults 1, 1 and 0");
        return;
      case NumberChange::kThresholdCut:
        report.Add(Severity::Warning, name, &at, "threshold",
                   "the threshold " + std::string(text) +
                       " does not fit in 16 bits: it is read as " +
                       std::to_string(ThresholdOf(
                           ParseReferenceInteger(text).value_or(0))));
        return;
    }
  }

  void Ended(const ReferenceFile& file, const LoadEnd& end) override {
    const std::size_t index = IndexOf(file);
    FileState& state = files[index];
    const std::string name = file.name;
    if (end.bytes % 8 != 0) {
      report.Add(Severity::Error, name, nullptr, "length",
                 "is " + std::to_string(end.bytes) +
                     " bytes, not a whole number of 8-byte blocks: its last " +
                     std::to_string(end.bytes % 8) +
                     " bytes decipher to noise (was it cut short?)");
    } else if (!end.endsWithLineEnd) {
      report.Add(Severity::Error, name, nullptr, "line-end",
                 "does not end with a line end (after its padding): its last "
                 "record may be cut short (was the file cut?)");
    }
    if (end.fields != nullptr && end.isPadding) {
      report.Add(Severity::Note, name, &end.place, "padding",
                 "its last cipher block is filled after the last line end "
                 "with " +
                     Plural(end.paddingBytes, "byte", "bytes") +
                     " of padding (" +
                     PaddingName(end.padding, (*end.fields)[0]) +
                     "): the library reads them as a short record that ends "
                     "the load, and loses nothing");
    } else if (end.fields != nullptr) {
      const std::vector<std::string_view>& fields = *end.fields;
      if (!state.firstSeen) {
        state.firstSeen = true;
        state.firstNonText = HasNonText(fields);
      }
      NoteNonText(state, name, fields, end.place);
      const bool blank = end.fieldCount == 1 && fields[0].empty();
      // Blank lines at the end lose nothing. Anything else is a file the
      // library stops reading before its end (a blank line in the middle,
      // a record cut short): it still prepares, with part of the file.
      const bool damage = !blank || !end.onlyBlankAfter;
      report.Add(damage ? Severity::Error : Severity::Warning, name, &end.place,
                 "early-end",
                 "has " + Plural(end.fieldCount, "field", "fields") +
                     " where " + (file.atLeast ? "at least " : "") +
                     std::to_string(file.fields) +
                     " are needed: the load ends here, leaving " +
                     Plural(end.recordsAfter, "record", "records") +
                     " after it unread" +
                     (end.recordsAfter > 0 && !damage ? ", all blank" : ""));
    }
    if (state.carriageReturns > 0) {
      const CarriageReturnEffect& effect = kCarriageReturnEffects[index];
      report.Add(effect.severity, name, &state.firstCarriageReturn,
                 "carriage-return",
                 "carriage-return line ends (" +
                     std::to_string(state.carriageReturns) + " of " +
                     Plural(state.read, "record", "records") +
                     "): the last field of each keeps the carriage return, "
                     "so " +
                     effect.consequence +
                     (effect.severity == Severity::Error ? Reenciphered(file)
                                                         : std::string()));
    }
    if (state.read == 0 && (end.fields == nullptr || end.isPadding)) {
      report.Add(Severity::Error, name, nullptr, "empty",
                 "holds no records (" + std::to_string(end.bytes) +
                     " bytes): the library loads it as an empty table");
    }
    report.EndFile(name);
    if (report.printing()) {
      std::printf("%s: %s loaded\n", file.name,
                  Plural(state.loaded, "record", "records").c_str());
    }
  }

 private:
  struct FileState {
    bool opened = false;
    // Records of the right shape the reader gave, and those of them the
    // load read before it ended.
    uint64_t read = 0;
    uint64_t loaded = 0;
    uint64_t lastRead = 0;
    uint64_t carriageReturns = 0;
    Position firstCarriageReturn;
    bool nonTextSeen = false;
    bool firstSeen = false;
    bool firstNonText = false;
  };

  void NoteNonText(FileState& state, const std::string& name,
                   const std::vector<std::string_view>& fields,
                   const Position& at) {
    // Checked before the shape: a wrong key usually garbles the first
    // record's.
    if (state.nonTextSeen || !HasNonText(fields)) return;
    state.nonTextSeen = true;
    report.Add(Severity::Error, name, &at, "non-text",
               "deciphers to bytes that are neither text nor UTF-8: is the "
               "key right, or is the file damaged?");
  }

  // `loaded`: the record is one the load read before it ended. Rows after
  // a missing list are read for the check alone.
  void Seen(const ReferenceFile& file,
            const std::vector<std::string_view>& fields, const Position& at,
            bool loaded = true) {
    FileState& state = files[IndexOf(file)];
    ++state.read;
    if (loaded && !missingListSeen) ++state.loaded;
    state.lastRead = at.record;
    if (!state.firstSeen) {
      state.firstSeen = true;
      state.firstNonText = HasNonText(fields);
    }
    NoteNonText(state, file.name, fields, at);
    if (EndsWithCarriageReturn(fields.back())) {
      if (state.carriageReturns++ == 0) state.firstCarriageReturn = at;
    }
    if (at.record == 1 &&
        fields[0].substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      report.Add(Severity::Error, file.name, &at, "byte-order-mark",
                 "starts with a byte order mark (EF BB BF), which the library "
                 "keeps in the first field: the first record's key is not " +
                     Shown(fields[0].substr(kByteOrderMark.size())) +
                     " but those three bytes before it, and matches nothing" +
                     Reenciphered(file));
    }
  }

  // How a file whose plain table was saved with Windows line ends or a byte
  // order mark is mended: encrypt writes neither.
  std::string Reenciphered(const ReferenceFile& file) const {
    const std::string table = PlainName(file);
    return "; enciphering its plain table again mends it, as orvane refdata "
           "encrypt ends lines with line feeds alone and leaves the mark out: "
           "orvane refdata decrypt " +
           ShellQuoted(folder + file.name) + " " + ShellQuoted(table) + " && " +
           EncryptCommand(table, folder);
  }

  std::string folder;
  std::string shown;
  Report& report;
  PlainTables plain;
  FileState files[6];
  bool missingListSeen = false;
};

void CheckRequiredNames(const ReferenceData& data,
                        const CheckListener& listener, Report& report) {
  if (listener.opened(0)) {
    for (const RequiredList& field : CheckedFields()) {
      if (data.validationLists().count(field.name) != 0) continue;
      report.Add(Severity::Note, "ValidationLists.csv.enc", nullptr, "required",
                 std::string("has no list \"") + field.name +
                     "\": " + Modes(field.modes) + " leave" +
                     (field.modes.size() == 1 ? "s" : "") + " the field \"" +
                     field.field + "\" unchecked");
    }
  }
  if (listener.opened(1)) {
    for (const RequiredList& list : RequiredLists()) {
      if (data.lists().count(list.name) != 0) continue;
      report.Add(Severity::Error, "Lists.csv.enc", nullptr, "required",
                 std::string("has no list \"") + list.name + "\", which " +
                     Modes(list.modes) +
                     (list.modes.size() == 1 ? " needs" : " need") +
                     " to prepare: preparation fails");
    }
  }
  if (listener.opened(3)) {
    for (const ModeNeeds& needs : NeedsOfModes()) {
      const char* mode = needs.mode;
      auto types = data.serviceLineRules().find(mode);
      if (types != data.serviceLineRules().end() &&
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

// One load of the folder with `key`, heard by `listener`, and the library's
// verdict on it: both modes prepare with the tables it loaded.
bool LoadAndPrepare(const std::string& folder, std::string_view key,
                    CheckListener& listener, Report& report) {
  ReferenceData data;
  bool loaded = false;
  try {
    loaded = data.Load(folder, key, &listener);
  } catch (const RuleMissingFromListTable&) {
    loaded = false;
  }
  CheckRequiredNames(data, listener, report);
  if (!loaded) return false;
  ApcProcessor apc;
  NacProcessor nac;
  const bool apcReady = apc.Prepare(data);
  const bool nacReady = nac.Prepare(data);
  return apcReady && nacReady;
}

}  // namespace

bool IsPlainText(const std::string& text) { return IsText(text); }

std::string PlainTablesAdvice(const std::string& folderOption) {
  const std::string folder = FolderText(folderOption);
  const PlainTables plain = FindPlainTables(folder);
  if (!plain.any) return std::string();
  if (plain.all) {
    return folderOption +
           " holds plain reference tables, which the library cannot read; "
           "this enciphers them beside the plain ones: " +
           EncryptCommand(folder, folder);
  }
  std::string names;
  for (std::size_t i = 0; i < kReferenceFiles.size(); ++i) {
    if (!plain.missing[i]) continue;
    names += (names.empty() ? "" : ", ") + PlainName(kReferenceFiles[i]);
  }
  return folderOption + " holds the plain tables " + names +
         " without their enciphered forms; this names the command for each: "
         "orvane refdata check " +
         ShellQuoted(folderOption);
}

bool RefuseDamagedReference(const std::string& folderOption,
                            std::FILE* messages) {
  std::vector<std::string> errors;
  Report report(0, &errors);
  const std::string folder = FolderText(folderOption);
  CheckListener listener(folder, folderOption, report);
  LoadAndPrepare(folder, ReferenceDataKey(), listener, report);
  if (errors.empty()) return false;
  if (listener.NoFileIsText()) {
    // The module prepared with this folder, yet nothing in it deciphers to
    // text with the key this tool was built with: the module uses another
    // key, and a check with this one could only call every file damaged.
    std::fprintf(messages,
                 "orvane: the reference data in %s could not be checked for "
                 "this module: it does not decipher with this tool's key, so "
                 "the module was built with another; grouping with the "
                 "folder as the module loads it\n",
                 ShownText(folderOption).c_str());
    return false;
  }
  std::fprintf(messages, "orvane: the reference data in %s is damaged:\n",
               ShownText(folderOption).c_str());
  constexpr std::size_t kShown = 10;
  for (std::size_t i = 0; i < errors.size() && i < kShown; ++i) {
    std::fprintf(messages, "orvane:   %s\n", ShownText(errors[i]).c_str());
  }
  if (errors.size() > kShown) {
    std::fprintf(messages, "orvane:   and %zu more\n", errors.size() - kShown);
  }
  std::fprintf(
      messages,
      "orvane: nothing was grouped; %s reports it all, and "
      "--accept-damaged-reference groups with the folder as the "
      "library loads it\n",
      ShownText("orvane refdata check " + ShellQuoted(folderOption)).c_str());
  return true;
}

int RunCheck(const CheckOptions& options) {
  std::error_code failure;
  if (!fs::is_directory(options.folder, failure)) {
    std::fprintf(stderr,
                 fs::exists(options.folder, failure)
                     ? "orvane: %s is not a folder\n"
                     : "orvane: the reference folder %s does not exist\n",
                 ShownText(options.folder).c_str());
    return kExitDataProblem;
  }
  if (options.beforeGrouping) {
    return RefuseDamagedReference(options.folder) ? kExitDataProblem : kExitOk;
  }
  const std::string folder = FolderText(options.folder);
  const std::string_view key =
      options.key.empty() ? ReferenceDataKey() : std::string_view(options.key);
  Report report(options.limit);
  CheckListener listener(folder, options.folder, report);
  const bool prepares = LoadAndPrepare(folder, key, listener, report);
  if (listener.NoFileIsText()) {
    report.Add(Severity::Note, options.folder, nullptr, "key",
               "no file deciphers to text with this key: is the folder "
               "enciphered with another? (--key-file FILE checks it with "
               "that key)");
  }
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
  if (!prepares || report.errors() > 0) return kExitDataProblem;
  if (options.strict && report.warnings() > 0) return kExitDataProblem;
  return kExitOk;
}

}  // namespace orvane::cli
