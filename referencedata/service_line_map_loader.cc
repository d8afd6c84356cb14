/*
 * Fills a map from an encrypted CSV, first field to second; the table is emptied before opening,
 * so a failed open leaves it empty.
 */
#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_file_loaders.h"

namespace orvane {

bool LoadServiceLineMap(const std::string& path, std::string_view key,
                        ServiceLineMap& table) {
  table.clear();
  EncryptedCsvReader reader;
  if (!reader.Open(path, key, CsvReaderOptions())) return false;
  // Both maps have the same shape.
  static_assert(kServiceLineToNpocFile.fields ==
                kServiceLineToOutputCodeFile.fields);
  while (reader.NextRecord() == kServiceLineToNpocFile.fields) {
    const auto& fields = reader.fieldViews();
    if (fields[0].empty()) continue;
    // Assignment lets the last row win when a key repeats.
    table[std::string(fields[0])] = fields[1];
  }
  return true;
}

}  // namespace orvane
