#ifndef ORVANE_REFERENCEDATA_REUSED_LISTS_H_
#define ORVANE_REFERENCEDATA_REUSED_LISTS_H_

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "referencedata/code_hash.h"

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

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_REUSED_LISTS_H_
