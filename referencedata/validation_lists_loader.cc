#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_file_loaders.h"
#include "referencedata/reused_lists.h"

namespace orvane {

bool LoadValidationLists(const std::string& path, std::string_view key,
                         ValidationLists& table) {
  EmptyEachList(table);
  EncryptedCsvReader reader;
  const bool opened = reader.Open(path, key, CsvReaderOptions());
  // Records come grouped by list, so the list of the record before is
  // usually the one wanted.
  std::string lastName;
  ValidationList* last = nullptr;
  LaggedAdds<ValidationList, bool> adds;
  auto add = [](ValidationList& list, std::string_view code, uint64_t hash,
                bool) { list.InsertHashed(code, hash); };
  while (opened && reader.NextRecord() == 2) {
    const auto& fields = reader.fieldViews();
    if (last == nullptr || fields[0] != lastName) {
      lastName.assign(fields[0]);
      last = &table[lastName];
    }
    // Empty names and values are stored like any other.
    adds.Push(*last, fields[1], true, add);
  }
  adds.Flush(add);
  DropEmptyLists(table);
  return opened;
}

}  // namespace orvane
