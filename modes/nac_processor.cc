#include "modes/nac_processor.h"

#include "modes/dominance.h"
#include "records/grouping_record.h"
#include "referencedata/reference_data.h"

namespace orvane {

bool NacProcessor::Prepare(const ReferenceData& data) {
  static const std::vector<ValidatedField> kFields = {
      {"Age", "Age", false},           {"ATTENDED", "ATTENDED", false},
      {"SEX", "SEX", false},           {"MAINSPEF", "MAINSPEF", false},
      {"REFSOURC", "REFSOURC", false}, {"TRETSPEF", "TRETSPEF", false},
      {"Diagnosis", "ICD", true},      {"Procedure", "OPCS", true}};
  // "PS_dom" is required although Process never ranks with it.
  if (!PrepareShared(data, kFields, "NAC")) return false;
  serviceLineToNpoc = &data.serviceLineToNpoc;
  serviceLineToOutputCode = &data.serviceLineToOutputCode;
  outputEpisodeFields = {"DominantNpoc", "DominantServiceLine"};
  outputSpellFields.clear();
  inputEpisodeFields = {"PROCODET",  "Age",      "SEX",      "ATTENDED",
                        "REFSOURC",  "MAINSPEF", "TRETSPEF", "Diagnosis",
                        "Procedure", "PURCODE"};
  inputSpellFields.clear();
  return true;
}

bool NacProcessor::CheckEpisode(Episode& episode) const {
  if (validator == nullptr) return false;
  const bool result = validator->Validate(episode);
  if (episode.items.SingleFor("PROCODET").empty()) {
    episode.AddError(
        GroupingError::ValueError("PROCODET", "", 2, ErrorSection::Episode));
    return false;
  }
  return result;
}

bool NacProcessor::Process(Spell& spell) const {
  if (spell.episodes.empty()) return false;
  Episode& episode = spell.episodes.front();
  if (CheckEpisode(episode)) {
    DeriveDgvp(procedureHierarchy, episode);
    if (serviceLineAssigner.AssignServiceLines(episode)) {
      episode.items.SingleFor("DominantServiceLine") =
          episode.items.MultiFor("ServiceLine").front();
    }
    // The programme of care is found with the plain code; the output code
    // with the prefixed one.
    SetDominantNpoc(serviceLineToNpoc, episode);
    std::string& dominant = episode.items.SingleFor("DominantServiceLine");
    if (!dominant.empty()) dominant.insert(0, "NCB");
    MapDominantServiceLine(serviceLineToOutputCode, episode);
    FinaliseServiceLines(serviceLineToOutputCode, episode);
  }
  episode.success = episode.errors.empty();
  spell.resultRecord = &episode;
  return true;
}

}  // namespace orvane
