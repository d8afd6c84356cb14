#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/recycled_nodes.h"
#include "referencedata/reference_file_loaders.h"

namespace orvane {

bool LoadValidationLists(const std::string& path, std::string_view key,
                         ValidationLists& table) {
  RecycledNodes<ValidationList> spare(table);
  table.clear();
  EncryptedCsvReader reader;
  if (!reader.Open(path, key, CsvReaderOptions())) return false;
  // Records come grouped by list, so the list of the record before is
  // usually the one wanted.
  std::string lastName;
  ValidationList* last = nullptr;
  while (reader.NextRecord() == 2) {
    const auto& fields = reader.fields();
    if (last == nullptr || fields[0] != lastName) {
      last = &table[fields[0]];
      lastName = fields[0];
    }
    // Empty names and values are stored like any other.
    spare.Insert(*last, fields[1]);
  }
  return true;
}

}  // namespace orvane
