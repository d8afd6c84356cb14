#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_file_loaders.h"

namespace orvane {

bool LoadValidationLists(const std::string& path, std::string_view key,
                         ValidationLists& table) {
  table.clear();
  EncryptedCsvReader reader;
  if (!reader.Open(path, key, CsvReaderOptions())) return false;
  while (reader.NextRecord() == 2) {
    const auto& fields = reader.fields();
    // Empty names and values are stored like any other.
    table[fields[0]].insert(fields[1]);
  }
  return true;
}

}  // namespace orvane
