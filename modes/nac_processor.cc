/*
 * Groups a non-admitted spell from its first episode alone. Prepare binds the processor to the
 * reference tables and must succeed before Process can do more than reject an episode. Process
 * checks the episode, derives its DGVP, assigns service lines and takes the first as dominant,
 * then maps that line to a programme of care and an output code. Each step reads what earlier ones
 * left in the episode's items, and its error list decides success.
 */
#include "modes/nac_processor.h"

#include "modes/dgvp.h"
#include "modes/dominance.h"
#include "records/grouping_record.h"
#include "referencedata/reference_data.h"
#include "rules/grouping_observer.h"

namespace orvane {

const std::vector<ValidatedField>& NacProcessor::ValidatedFields() {
  static const std::vector<ValidatedField> kFields = {
      {"Age", "Age", false},           {"ATTENDED", "ATTENDED", false},
      {"SEX", "SEX", false},           {"MAINSPEF", "MAINSPEF", false},
      {"REFSOURC", "REFSOURC", false}, {"TRETSPEF", "TRETSPEF", false},
      {"Diagnosis", "ICD", true},      {"Procedure", "OPCS", true}};
  return kFields;
}

bool NacProcessor::Prepare(const ReferenceData& data) {
  // "PS_dom" is required although Process never ranks with it.
  if (!PrepareShared(data, ValidatedFields(), kName)) return false;
  // Both tables are kept by address, so `data` must outlive their use here.
  serviceLineToNpoc = &data.serviceLineToNpoc();
  serviceLineToOutputCode = &data.serviceLineToOutputCode();
  outputEpisodeFields = {"DominantNpoc", "DominantServiceLine"};
  outputSpellFields.clear();
  inputEpisodeFields = {"PROCODET",  "Age",      "SEX",      "ATTENDED",
                        "REFSOURC",  "MAINSPEF", "TRETSPEF", "Diagnosis",
                        "Procedure", "PURCODE"};
  inputSpellFields.clear();
  return true;
}

bool NacProcessor::CheckEpisode(Episode& episode,
                                GroupingObserver* observer) const {
  if (validator == nullptr) {
    if (observer != nullptr) {
      observer->Checked("mode not prepared", episode, episode.errors.size(),
                        false);
    }
    return false;
  }
  std::size_t before = episode.errors.size();
  const bool result = validator->Validate(episode);
  if (observer != nullptr) {
    observer->Checked("validation lists", episode, before, result);
  }
  // Counted afresh, so that the observer can tell a PROCODET error from those of the list
  // validation.
  before = episode.errors.size();
  const bool blank = episode.items.SingleFor("PROCODET").empty();
  if (blank) {
    episode.AddError(GroupingError::ValueError("PROCODET", "", kIsBlank,
                                               ErrorSection::Episode));
  }
  if (observer != nullptr)
    observer->Checked("PROCODET", episode, before, !blank);
  // Both checks have run by now: an episode that fails the lists and lacks PROCODET carries the
  // errors of both.
  return !blank && result;
}

bool NacProcessor::Process(Spell& spell, GroupingObserver* observer) const {
  if (spell.episodes.empty()) return false;
  Episode& episode = spell.episodes.front();
  if (observer != nullptr) observer->EpisodeStarted(0);
  if (CheckEpisode(episode, observer)) {
    DeriveDgvp(procedureHierarchy, ruleEvaluator.Index(), episode, observer);
    // True means the list is non-empty, which makes front() valid. Lines already in the item stay
    // ahead of assigned ones: {"GIVEN"} plus "K2_LINE" gives "GIVEN" as dominant.
    if (serviceLineAssigner.AssignServiceLines(episode, observer)) {
      episode.items.SingleFor("DominantServiceLine") =
          episode.items.MultiFor("ServiceLine").front();
    }
    // The programme of care is found with the plain code; the output code
    // with the prefixed one.
    SetDominantNpoc(serviceLineToNpoc, episode, observer);
    std::string& dominant = episode.items.SingleFor("DominantServiceLine");
    // Non-admitted service lines have output codes of their own, filed
    // under the line's code with "NCB" in front.
    if (!dominant.empty()) dominant.insert(0, "NCB");
    MapDominantServiceLine(serviceLineToOutputCode, episode, observer);
    FinaliseServiceLines(serviceLineToOutputCode, episode);
  }
  // Errors reported by rules during the walk count too, so an episode may have a dominant line and
  // still fail.
  episode.success = episode.errors.empty();
  spell.resultRecord = &episode;
  return true;
}

}  // namespace orvane
