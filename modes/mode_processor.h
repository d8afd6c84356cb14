#ifndef ORVANE_MODES_MODE_PROCESSOR_H_
#define ORVANE_MODES_MODE_PROCESSOR_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

class GroupingObserver;
class ReferenceData;
struct Spell;

using FieldList = std::vector<std::string>;

// A grouping mode. Prepare binds it to freshly loaded reference data (again
// after every load); Process then groups spells in place, reading the mode
// and the reference data without changing them. The field lists are what the
// last complete preparation built (empty before the first).
class IModeProcessor {
 public:
  virtual ~IModeProcessor() = default;

  // The key a request names the mode by.
  virtual const char* Name() const = 0;
  virtual const char* Description() const = 0;
  // True when the mode can group. A mode that answered false may still be
  // asked to Process and does what a partly prepared mode does.
  virtual bool Prepare(const ReferenceData& data) = 0;
  // Changes only `spell`; data faults become errors on its records. False
  // when the mode cannot process the spell at all. `observer`, when given,
  // follows every decision; the outcome is the same either way.
  virtual bool Process(Spell& spell, GroupingObserver* observer) const = 0;
  virtual const FieldList& OutputSpellFields() const = 0;
  virtual const FieldList& OutputEpisodeFields() const = 0;
  virtual const FieldList& InputSpellFields() const = 0;
  virtual const FieldList& InputEpisodeFields() const = 0;
  // Published in the schema only; Process does not enforce it.
  virtual int32_t MaxEpisodes() const = 0;
  virtual bool HideSpellOutput() const = 0;
};

}  // namespace orvane

#endif  // ORVANE_MODES_MODE_PROCESSOR_H_
