#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_file_loaders.h"

namespace orvane {

bool LoadServiceLineMap(const std::string& path, std::string_view key,
                        ServiceLineMap& table) {
  table.clear();
  EncryptedCsvReader reader;
  if (!reader.Open(path, key, CsvReaderOptions())) return false;
  while (reader.NextRecord() == 2) {
    const auto& fields = reader.fieldViews();
    if (fields[0].empty()) continue;
    table[std::string(fields[0])] = fields[1];
  }
  return true;
}

}  // namespace orvane
