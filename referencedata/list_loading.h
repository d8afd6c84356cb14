#ifndef ORVANE_REFERENCEDATA_LIST_LOADING_H_
#define ORVANE_REFERENCEDATA_LIST_LOADING_H_

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "referencedata/code_hash.h"
#include "referencedata/encrypted_csv_reader.h"

namespace orvane {

// A host prepares again whenever the reference data changes, mostly with
// lists of the sizes they had. Emptying each list of a table of lists by
// name (the codes of a list, the rows of a rule), rather than the table,
// keeps the names and each list's room, so that filling them again
// allocates little.
template <typename Lists>
void EmptyEachList(Lists& lists) {
  for (auto& named : lists) named.second.clear();
}

// Drops the lists the load left empty: those its file no longer names, since
// every record a loader keeps puts an entry in its list.
template <typename Lists>
void DropEmptyLists(Lists& lists) {
  for (auto it = lists.begin(); it != lists.end();) {
    it = it->second.empty() ? lists.erase(it) : std::next(it);
  }
}

// Adds each record's code to its list one record late, having started to
// fetch the code's slot when the record was read: reading the next record
// then hides the cache miss that a slot of a large list costs. The adds
// happen in record order; Flush() makes the last one.
template <typename List, typename Value>
class LaggedAdds {
 public:
  // `add(list, code, hash, value)` adds a code whose HashCode() is `hash`.
  template <typename Add>
  void Push(List& list, std::string_view code, Value value, Add&& add) {
    const uint64_t hash = HashCode(code);
    list.Prefetch(hash);
    Flush(add);
    pending = &list;
    pendingCode.assign(code);
    pendingHash = hash;
    pendingValue = value;
  }
  template <typename Add>
  void Flush(Add&& add) {
    if (pending == nullptr) return;
    List* list = pending;
    pending = nullptr;
    add(*list, pendingCode, pendingHash, pendingValue);
  }

 private:
  List* pending = nullptr;
  std::string pendingCode;
  uint64_t pendingHash = 0;
  Value pendingValue{};
};

// Loads a file whose records each put a code in a named list (field 0 the
// list, field 1 the code) into `table`, for as long as records have
// `fieldCount` fields: `valueOf(fields)` gives the value a record adds with
// its code, and `add(list, code, hash, value)` adds it. False when the file
// cannot be opened; the table then holds no lists.
template <typename Lists, typename ValueOf, typename Add>
bool LoadListsFile(const std::string& path, std::string_view key,
                   unsigned fieldCount, Lists& table, ValueOf&& valueOf,
                   Add&& add) {
  using List = typename Lists::mapped_type;
  using Value =
      decltype(valueOf(std::declval<const std::vector<std::string_view>&>()));
  EmptyEachList(table);
  EncryptedCsvReader reader;
  const bool opened = reader.Open(path, key, CsvReaderOptions());
  // Records come grouped by list, so the list of the record before is
  // usually the one wanted.
  std::string lastName;
  List* last = nullptr;
  LaggedAdds<List, Value> adds;
  while (opened && reader.NextRecord() == fieldCount) {
    const auto& fields = reader.fieldViews();
    const Value value = valueOf(fields);
    if (last == nullptr || !SameCode(fields[0], lastName)) {
      lastName.assign(fields[0]);
      last = &table[lastName];
    }
    adds.Push(*last, fields[1], value, add);
  }
  adds.Flush(add);
  DropEmptyLists(table);
  return opened;
}

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_LIST_LOADING_H_
