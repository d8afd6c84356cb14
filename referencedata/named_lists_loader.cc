#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_file_loaders.h"
#include "referencedata/reused_lists.h"

namespace orvane {

bool LoadNamedLists(const std::string& path, std::string_view key,
                    NamedLists& table) {
  EmptyEachList(table);
  EncryptedCsvReader reader;
  const bool opened = reader.Open(path, key, CsvReaderOptions());
  // Records come grouped by list, so the list of the record before is
  // usually the one wanted.
  std::string lastName;
  NamedList* last = nullptr;
  LaggedAdds<NamedList, int32_t> adds;
  auto add = [](NamedList& list, std::string_view code, uint64_t hash,
                int32_t number) { list.ValueFor(code, hash) = number; };
  while (opened && reader.NextRecord() == 3) {
    const auto& fields = reader.fieldViews();
    int32_t number = -1;
    if (!fields[2].empty())
      number = ParseReferenceInteger(fields[2]).value_or(-1);
    if (last == nullptr || fields[0] != lastName) {
      lastName.assign(fields[0]);
      last = &table[lastName];
    }
    // A value given twice keeps the number of its later record.
    adds.Push(*last, fields[1], number, add);
  }
  adds.Flush(add);
  DropEmptyLists(table);
  return opened;
}

}  // namespace orvane
