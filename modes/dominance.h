#ifndef ORVANE_MODES_DOMINANCE_H_
#define ORVANE_MODES_DOMINANCE_H_

#include "referencedata/reference_tables.h"

namespace orvane {

class GroupingObserver;
struct Episode;
struct GroupingRecord;
struct Spell;

// The steps that reduce service lines to a dominant one with its programme of
// care and output codes. Each does nothing and answers false when its
// reference data pointer is null (the mode is not prepared). Ranks: the
// highest wins, earlier candidates win ties, and -1 never wins.

// "DominantServiceLine" = the episode's "ServiceLine" code ranked highest in
// `ranks`; true when one was chosen.
bool SelectEpisodeDominantServiceLine(const NamedList* ranks, Episode& episode,
                                      GroupingObserver* observer = nullptr);

// The spell's "DominantServiceLine" over all episodes' service lines, skipping
// episodes whose "CSNum" ends in "=". True when one was chosen.
bool SelectSpellDominantServiceLine(const NamedList* ranks, Spell& spell,
                                    GroupingObserver* observer = nullptr);

// "DominantNpoc" from the (still unmapped) "DominantServiceLine".
bool SetDominantNpoc(const ServiceLineMap* serviceLineToNpoc,
                     GroupingRecord& record,
                     GroupingObserver* observer = nullptr);

// "DominantServiceLine" replaced by its output code where there is one.
bool MapDominantServiceLine(const ServiceLineMap* serviceLineToOutputCode,
                            GroupingRecord& record,
                            GroupingObserver* observer = nullptr);

// "ServiceLine" values replaced by their output codes, then sorted in
// unsigned byte order.
bool FinaliseServiceLines(const ServiceLineMap* serviceLineToOutputCode,
                          Episode& episode);

}  // namespace orvane

#endif  // ORVANE_MODES_DOMINANCE_H_
