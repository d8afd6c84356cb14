#ifndef ORVANE_REFERENCEDATA_LIST_LOADING_H_
#define ORVANE_REFERENCEDATA_LIST_LOADING_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "referencedata/code_hash.h"
#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/load_reporter.h"
#include "referencedata/reference_files.h"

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

// Adds each record's code to its list a few records late, having started to
// fetch the code's slot when the record was read: reading the records in
// between then hides the cache misses that the slots of large lists cost
// (one record's reading is shorter than a miss). The adds happen in record
// order; Flush() makes the last ones.
template <typename List, typename Value>
class LaggedAdds {
 public:
  // `add(list, code, hash, value)` adds a code whose HashCode() is `hash`.
  template <typename Add>
  void Push(List& list, std::string_view code, Value value, Add&& add) {
    const uint64_t hash = HashCode(code);
    list.Prefetch(hash);
    Pending& slot = pending[(first + count) % kLag];
    if (count == kLag) {
      AddFirst(add);
    }
    slot.list = &list;
    slot.code.assign(code);
    slot.hash = hash;
    slot.value = value;
    ++count;
  }
  template <typename Add>
  void Flush(Add&& add) {
    while (count > 0) AddFirst(add);
  }

 private:
  static constexpr std::size_t kLag = 8;

  struct Pending {
    List* list = nullptr;
    std::string code;
    uint64_t hash = 0;
    Value value{};
  };

  template <typename Add>
  void AddFirst(Add&& add) {
    Pending& oldest = pending[first];
    first = (first + 1) % kLag;
    --count;
    add(*oldest.list, oldest.code, oldest.hash, oldest.value);
  }

  Pending pending[kLag];
  std::size_t first = 0;
  std::size_t count = 0;
};

// Loads a file whose records each put a code in a named list (field 0 the
// list, field 1 the code) into `table`, for as long as records have the
// `file`'s field count: `valueOf(fields)` gives the value a record adds with
// its code, and `add(list, code, hash, value)` adds it. With a reporter,
// `report(fields, load)` tells it what became of a record's value. False when
// the file cannot be opened; the table then holds no lists.
template <typename Lists, typename ValueOf, typename Add, typename Report>
bool LoadListsFile(const std::string& path, std::string_view key,
                   const ReferenceFile& file, Lists& table, ValueOf&& valueOf,
                   Add&& add, Report&& report, LoadReporter* reporter) {
  using List = typename Lists::mapped_type;
  using Value =
      decltype(valueOf(std::declval<const std::vector<std::string_view>&>()));
  EmptyEachList(table);
  EncryptedCsvReader reader;
  ReportedLoad load(reporter, file);
  const bool opened = load.Open(reader, path, key, CsvReaderOptions());
  // Records come grouped by list, so the list of the record before is
  // usually the one wanted.
  std::string lastName;
  List* last = nullptr;
  LaggedAdds<List, Value> adds;
  unsigned count = 0;
  while (opened && (count = reader.NextRecord()) == file.fields) {
    const auto& fields = reader.fieldViews();
    const Value value = valueOf(fields);
    if (load) {
      load.Read(fields);
      report(fields, load);
      load.Taken(fields);
    }
    if (last == nullptr || !SameCode(fields[0], lastName)) {
      lastName.assign(fields[0]);
      last = &table[lastName];
    }
    adds.Push(*last, fields[1], value, add);
  }
  adds.Flush(add);
  DropEmptyLists(table);
  if (load && opened) load.Ended(reader, count);
  return opened;
}

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_LIST_LOADING_H_
