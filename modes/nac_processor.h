#ifndef ORVANE_MODES_NAC_PROCESSOR_H_
#define ORVANE_MODES_NAC_PROCESSOR_H_

#include "modes/mode_processor_base.h"

namespace orvane {

struct Episode;

// Non-Admitted Patient Care: groups the first episode only, takes its first
// service line as the dominant one, and reports the episode at spell level.
class NacProcessor final : public ModeProcessorBase {
 public:
  static constexpr const char* kName = "NAC";
  const char* Name() const override { return kName; }
  const char* Description() const override {
    return "Non-Admitted Patient Care (NAC)";
  }
  // As ApcProcessor's.
  static const std::vector<ValidatedField>& ValidatedFields();
  static std::vector<const char*> NeededLists() { return SharedLists(); }
  bool Prepare(const ReferenceData& data) override;
  // False, leaving the spell as it was, when the spell has no episodes.
  bool Process(Spell& spell, GroupingObserver* observer) const override;
  int32_t MaxEpisodes() const override { return 1; }
  bool HideSpellOutput() const override { return true; }

 private:
  bool CheckEpisode(Episode& episode, GroupingObserver* observer) const;
};

}  // namespace orvane

#endif  // ORVANE_MODES_NAC_PROCESSOR_H_
