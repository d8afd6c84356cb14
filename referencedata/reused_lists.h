#ifndef ORVANE_REFERENCEDATA_REUSED_LISTS_H_
#define ORVANE_REFERENCEDATA_REUSED_LISTS_H_

#include <iterator>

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

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_REUSED_LISTS_H_
