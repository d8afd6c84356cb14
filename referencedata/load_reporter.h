#ifndef ORVANE_REFERENCEDATA_LOAD_REPORTER_H_
#define ORVANE_REFERENCEDATA_LOAD_REPORTER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_files.h"

namespace orvane {

// Where a record lies in its file: its number among the records the reader
// gave (a skipped header is not one) and the line it starts on, counting the
// newlines inside quoted fields and the header's. Both from 1.
struct RecordPlace {
  uint64_t record = 0;
  uint64_t line = 0;
};

// Why a record of the right shape was not stored.
enum class SkipReason : uint8_t {
  // Rule definitions: column 1 empty.
  kEmptyRuleId,
  // Rule definitions: column 2 names none of the rule types.
  kUnknownRuleType,
  // Rule definitions: column 7 names a list the named lists lack. The load
  // ends with RuleMissingFromListTable at the first; with a reporter, the
  // rest of the file is read for the reporter alone, so that every such
  // record is named, and then the load ends so.
  kMissingList,
  // Trigger rows: column 5, the service line, empty (checked first).
  kEmptyServiceLine,
  // Trigger rows: column 4 (the rule) or 7 (the gate) names a rule id the
  // rule definitions lack; reported once for each such column.
  kMissingRule,
  // Service line maps: column 1 empty.
  kEmptyServiceLineName,
};

// How a stored record's numbers differ from what its text says.
enum class NumberChange : uint8_t {
  // Named lists: column 3 is no number and is stored as -1.
  kStoredAsMinusOne,
  // Rule definitions: a column of 4 to 6 is no number, so all three take
  // their defaults 1, 1 and 0.
  kDefaultsTaken,
  // Rule definitions: the threshold (column 6) does not fit 16 bits and
  // keeps its low 16 bits.
  kThresholdCut,
};

// What the bytes after the plain text's last newline are, when they are not
// a record: what writers fill a last cipher block with.
enum class Padding : uint8_t {
  kNone,
  // NUL bytes, blanks or quote characters, in any mix.
  kFiller,
  // n bytes of the value n (PKCS#5 and #7).
  kCountBytes,
  // NUL bytes and then their count plus one (ANSI X.923).
  kZerosThenCount,
  // 0x80 and then NUL bytes (ISO/IEC 7816-4).
  kMarkerThenZeros,
};

// How one file's load ended, and what the reader found after that point.
struct LoadEnd {
  // The record whose field count ended the load, or null when the data
  // ended first; valid during the call.
  const std::vector<std::string_view>* fields = nullptr;
  unsigned fieldCount = 0;
  RecordPlace place;
  // That record is the file's last, without its newline, and is nothing but
  // padding: the bytes after the last newline are `padding`.
  bool isPadding = false;
  // Records after the ending one, the last of them not counted when it is
  // padding, and whether each of them is a blank line.
  uint64_t recordsAfter = 0;
  bool onlyBlankAfter = true;
  // The plain text ends with a newline once `padding` is taken off (or holds
  // only padding): its last record was not cut short.
  bool endsWithLineEnd = true;
  // What follows the last newline when it is padding; kNone otherwise, and
  // when nothing follows it.
  Padding padding = Padding::kNone;
  // How many padding bytes follow the last newline.
  std::size_t paddingBytes = 0;
  // The file's length in bytes.
  uint64_t bytes = 0;
};

// Told by the loaders what they read of each file, what they store, what
// they skip and why, and how each load ends, in the order they read. Every
// hook does nothing by default. A reporter is called on the loading thread
// only, one file after another in ReferenceData::Load()'s order. Nothing it
// does changes what is stored; what it throws ends the load, as
// RuleMissingFromListTable does.
class LoadReporter {
 public:
  virtual ~LoadReporter() = default;

  // The file could not be opened; its load fails.
  virtual void Unopened(const ReferenceFile& /*file*/, OpenFailure /*why*/) {}
  // The file is open and its records follow.
  virtual void Opened(const ReferenceFile& /*file*/) {}
  // A record of the right shape, stored.
  virtual void Taken(const ReferenceFile& /*file*/,
                     const std::vector<std::string_view>& /*fields*/,
                     const RecordPlace& /*at*/) {}
  // A record of the right shape, not stored. `column` (from 1) is the one
  // that decided it.
  virtual void Skipped(const ReferenceFile& /*file*/,
                       const std::vector<std::string_view>& /*fields*/,
                       const RecordPlace& /*at*/, SkipReason /*why*/,
                       std::size_t /*column*/) {}
  // A stored record's number, from `column` (from 1), is not what its text
  // says; called before Taken() of the record.
  virtual void NumberChanged(const ReferenceFile& /*file*/,
                             const std::vector<std::string_view>& /*fields*/,
                             const RecordPlace& /*at*/, NumberChange /*how*/,
                             std::size_t /*column*/) {}
  // The load of the file has ended.
  virtual void Ended(const ReferenceFile& /*file*/, const LoadEnd& /*end*/) {}
};

// What a loader tells a reporter, made to cost one test of a pointer per
// record when there is none: every call is out of line and marked cold, so
// that the loaders' loops are laid out, and their helpers inlined, as
// without it.
class ReportedLoad {
 public:
  ReportedLoad(LoadReporter* listener, const ReferenceFile& loaded)
      : reporter(listener), file(loaded) {}

  explicit operator bool() const { return reporter != nullptr; }

  // Opens `reader` on `path`, telling the reporter, when there is one,
  // whether it opened and why not.
  bool Open(EncryptedCsvReader& reader, const std::string& path,
            std::string_view key, const CsvReaderOptions& options) {
    if (reporter != nullptr) Prepare(reader);
    const bool opened = reader.Open(path, key, options);
    if (reporter != nullptr) Opening(reader, opened);
    return opened;
  }

  // The calls below need a reporter.
  // Asks the reader for what Ended() needs, before it opens.
  [[gnu::cold]] void Prepare(EncryptedCsvReader& reader);
  // Whether the reader opened; reports why not.
  [[gnu::cold]] void Opening(const EncryptedCsvReader& reader, bool opened);
  // The next record, of the right shape, has been read.
  [[gnu::cold]] void Read(const std::vector<std::string_view>& fields);
  [[gnu::cold]] void Taken(const std::vector<std::string_view>& fields);
  [[gnu::cold]] void Skipped(const std::vector<std::string_view>& fields,
                             SkipReason why, std::size_t column);
  [[gnu::cold]] void NumberChanged(const std::vector<std::string_view>& fields,
                                   NumberChange how, std::size_t column);
  // The record last read, of `fieldCount` fields (0: none), ended the load:
  // reads the rest of the file and reports how it ended.
  [[gnu::cold]] void Ended(EncryptedCsvReader& reader, unsigned fieldCount);

 private:
  LoadReporter* reporter;
  const ReferenceFile& file;
  RecordPlace place;
  // Lines the record before this one spans.
  uint64_t linesBefore = 1;
  bool started = false;
};

// Whether `tail`, the bytes after a plain text's last newline, is padding,
// and which.
Padding PaddingOf(std::string_view tail);

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_LOAD_REPORTER_H_
