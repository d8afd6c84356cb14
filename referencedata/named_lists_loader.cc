#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/recycled_nodes.h"
#include "referencedata/reference_file_loaders.h"

namespace orvane {

bool LoadNamedLists(const std::string& path, std::string_view key,
                    NamedLists& table) {
  RecycledNodes<NamedList> spare(table);
  table.clear();
  EncryptedCsvReader reader;
  if (!reader.Open(path, key, CsvReaderOptions())) return false;
  // Records come grouped by list, so the list of the record before is
  // usually the one wanted.
  std::string lastName;
  NamedList* last = nullptr;
  while (reader.NextRecord() == 3) {
    const auto& fields = reader.fields();
    int32_t number = -1;
    if (!fields[2].empty())
      number = ParseReferenceInteger(fields[2]).value_or(-1);
    if (last == nullptr || fields[0] != lastName) {
      last = &table[fields[0]];
      lastName = fields[0];
    }
    // A value given twice keeps the number of its later record.
    spare.Set(*last, fields[1], number);
  }
  return true;
}

}  // namespace orvane
