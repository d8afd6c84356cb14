#ifndef ORVANE_MODES_ENTRY_FILING_H_
#define ORVANE_MODES_ENTRY_FILING_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modes/entry_index.h"
#include "rules/rule_conditions.h"

namespace orvane {

// Where an EntryIndex files the entries of its walk, for its query
// (entry_index.cc) to mark what an episode's codes and lacking items bring:
// the index's own, read by nothing else. Built by Build() once per
// preparation, read-only afterwards.
struct EntryFiling {
  static constexpr uint16_t kNoSource = UINT16_MAX;

  // An entry filed under a list, with up to two more of its tests, which
  // marking checks as it passes: most entries an episode's codes file in
  // fail another of their tests, and these are read in order, where the
  // entries themselves would be read scattered.
  struct Filed {
    uint32_t entry;
    uint16_t source1 = kNoSource;
    uint16_t source2 = kNoSource;
    uint32_t list1 = 0;
    uint32_t list2 = 0;
  };
  // An entry filed under a guard's list, with the reporting bits it reads
  // past that guard.
  struct GuardedRecord {
    Filed filed;
    uint64_t bits;
  };

  // Files `entries` by the conditions of their gates and rules (numbered as
  // in `conditions`), whose list numbers are below `listSlots`.
  void Build(const std::vector<EntryIndex::Entry>& entries,
             const RuleConditions& conditions, std::size_t listSlots);

  // The entries filed under list l of source s are
  // filed[filedOffsets[s * listSlots + l] .. filedOffsets[s * listSlots + l
  // + 1]), ascending; those with no test are always candidates; those that
  // read reporting item i are reported[reportedOffsets[i] ..
  // reportedOffsets[i + 1]).
  std::vector<uint32_t> filedOffsets;
  std::vector<Filed> filed;
  std::vector<uint32_t> always;
  std::vector<uint32_t> reportedOffsets;
  std::vector<Filed> reported;
  // Entries that read a reporting item only past a test, filed under that
  // test's list: guarded[guardOffsets[s * listSlots + l] .. guardOffsets[s *
  // listSlots + l + 1]), with the reporting bits they read there.
  std::vector<uint32_t> guardOffsets;
  std::vector<GuardedRecord> guarded;
  // Per source, a bit per list under which some entry is filed or
  // guarded: an episode's codes are in many lists that file nothing.
  std::vector<uint64_t> filingLists;
};

}  // namespace orvane

#endif  // ORVANE_MODES_ENTRY_FILING_H_
