/*
 * Scans the episode's procedures once, finding each code's rank through its list memberships and
 * keeping the code that strictly beats the best so far.
 */
#include "modes/dgvp.h"

#include <cstdint>
#include <string>

#include "records/grouping_record.h"
#include "referencedata/code_index.h"
#include "rules/grouping_observer.h"

namespace orvane {

bool DeriveDgvp(const NamedList* procedureHierarchy, const CodeIndex* index,
                Episode& episode, GroupingObserver* observer) {
  if (procedureHierarchy == nullptr || index == nullptr) return false;
  const auto& procedures = episode.items.MultiFor("Procedure");
  // Creates an empty "DGVP" when absent; a given value stays unless some procedure leads.
  std::string& dgvp = episode.items.SingleFor("DGVP");
  int32_t best = -1;
  for (const std::string& code : procedures) {
    const int32_t* rank = nullptr;
    if (const CodeMemberships* memberships = index->Find(code)) {
      for (const CodeMemberships::Entry& entry : memberships->lists()) {
        // Lists are matched by address, so an equal copy of the hierarchy would not match.
        if (entry.list == procedureHierarchy) {
          rank = &entry.number;
          break;
        }
      }
    }
    const bool leads = rank != nullptr && *rank > best;
    if (observer != nullptr) observer->DgvpCandidate(code, rank, leads);
    if (leads) {
      dgvp = code;
      best = *rank;
    }
  }
  return true;
}

}  // namespace orvane
