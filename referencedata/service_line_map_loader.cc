/*
 * Loads a two-column file into a map from service line to text, one loader serving both service
 * line files; `file` goes only to the reporting.
 */
#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/load_reporter.h"
#include "referencedata/reference_file_loaders.h"

namespace orvane {

bool LoadServiceLineMap(const std::string& path, std::string_view key,
                        const ReferenceFile& file, ServiceLineMap& table,
                        LoadReporter* reporter) {
  // Emptied before the open, so a file that cannot be opened leaves no entries of an earlier load.
  table.clear();
  EncryptedCsvReader reader;
  ReportedLoad load(reporter, file);
  if (!load.Open(reader, path, key, CsvReaderOptions())) return false;
  // Both maps have the same shape.
  static_assert(kServiceLineToNpocFile.fields ==
                kServiceLineToOutputCodeFile.fields);
  constexpr unsigned kFields = kServiceLineToNpocFile.fields;
  unsigned count = 0;
  while ((count = reader.NextRecord()) == kFields) {
    const auto& fields = reader.fieldViews();
    if (load) load.Read(fields);
    if (fields[0].empty()) {
      if (load) load.Skipped(fields, SkipReason::kEmptyServiceLineName, 1);
      continue;
    }
    if (load) load.Taken(fields);
    // A repeated service line keeps its last row: "A,1" then "A,2" leaves "2" for A.
    table[std::string(fields[0])] = fields[1];
  }
  if (load) load.Ended(reader, count);
  return true;
}

}  // namespace orvane
