#ifndef ORVANE_MODES_DGVP_H_
#define ORVANE_MODES_DGVP_H_

#include "referencedata/reference_tables.h"

namespace orvane {

class CodeIndex;
class GroupingObserver;
struct Episode;

// Sets "DGVP" to the procedure with the highest "ProcHier" rank (earlier
// procedures win ties; rank -1 never wins). False, touching nothing, when
// `procedureHierarchy` is null. With `index` (which must index the lists
// `procedureHierarchy` is one of) ranks are looked up there.
bool DeriveDgvp(const NamedList* procedureHierarchy, Episode& episode,
                GroupingObserver* observer = nullptr,
                const CodeIndex* index = nullptr);

}  // namespace orvane

#endif  // ORVANE_MODES_DGVP_H_
