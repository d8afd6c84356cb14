#ifndef ORVANE_MODES_APC_PROCESSOR_H_
#define ORVANE_MODES_APC_PROCESSOR_H_

#include <string_view>

#include "modes/mode_processor_base.h"

namespace orvane {

// The item of an episode naming the spell it belongs to, checked when the
// episode has it.
inline constexpr std::string_view kEpisodeSpellIdItem = "SpellId";

struct Episode;

// Admitted Patient Care: every episode is checked and grouped, then the spell
// takes a dominant service line over its episodes.
class ApcProcessor final : public ModeProcessorBase {
 public:
  static constexpr const char* kName = "APC";
  const char* Name() const override { return kName; }
  const char* Description() const override {
    return "Admitted Patient Care (APC)";
  }
  // The fields it validates, against which validation lists, and the
  // named lists it cannot prepare without: what `orvane refdata check`
  // reports a folder lacks.
  static const std::vector<ValidatedField>& ValidatedFields();
  static std::vector<const char*> NeededLists();
  bool Prepare(const ReferenceData& data) override;
  // Never fails; data faults become errors on the records.
  bool Process(Spell& spell, GroupingObserver* observer) const override;
  // The most episodes the schema tells hosts an admitted spell may have: a
  // fixed figure of the protocol, only reported; Process groups every
  // episode a spell holds.
  int32_t MaxEpisodes() const override { return 87; }
  bool HideSpellOutput() const override { return false; }

 private:
  bool CheckEpisode(Episode& episode, GroupingObserver* observer) const;

  // Points into ReferenceData::lists ("PS_dom_sp"); valid until the next
  // Load().
  const NamedList* spellDominanceRanks = nullptr;
};

}  // namespace orvane

#endif  // ORVANE_MODES_APC_PROCESSOR_H_
