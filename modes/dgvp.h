#ifndef ORVANE_MODES_DGVP_H_
#define ORVANE_MODES_DGVP_H_

#include "referencedata/reference_tables.h"

namespace orvane {

class CodeIndex;
class GroupingObserver;
struct Episode;

// Sets "DGVP" to the procedure with the highest "ProcHier" rank (earlier
// procedures win ties; rank -1 never wins), looking the ranks up in `index`,
// which must index the lists `procedureHierarchy` is one of. False, touching
// nothing, when either is null.
bool DeriveDgvp(const NamedList* procedureHierarchy, const CodeIndex* index,
                Episode& episode, GroupingObserver* observer = nullptr);

}  // namespace orvane

#endif  // ORVANE_MODES_DGVP_H_
