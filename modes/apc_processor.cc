#include "modes/apc_processor.h"

#include "modes/dominance.h"
#include "records/grouping_record.h"
#include "referencedata/reference_data.h"

namespace orvane {
namespace {

constexpr int32_t kIsBlank = 2;

// Every episode must belong to an identified spell: its own "SpellId" when it
// has one, the spell's "Id" otherwise.
void CheckSpellIds(Spell& spell) {
  const std::string& spellId = spell.items.SingleFor("Id");
  for (Episode& episode : spell.episodes) {
    const std::string* episodeSpellId = episode.items.FindSingle("SpellId");
    const bool blank =
        episodeSpellId != nullptr ? episodeSpellId->empty() : spellId.empty();
    if (blank) {
      episode.AddError(
          GroupingError::ValueError("Id", "", kIsBlank, ErrorSection::Spell));
    }
  }
}

}  // namespace

bool ApcProcessor::Prepare(const ReferenceData& data) {
  static const std::vector<ValidatedField> kFields = {
      {"ADMIMETH", "ADMIMETH", false}, {"Age", "Age", false},
      {"SEX", "SEX", false},           {"MAINSPEF", "MAINSPEF", false},
      {"CLASSPAT", "CLASSPAT", false}, {"TRETSPEF", "TRETSPEF", false},
      {"Procedure", "OPCS", true},     {"Diagnosis", "ICD", true},
      {"WardSec", "WardSec", true}};
  spellDominanceRanks = nullptr;
  if (!PrepareShared(data, kFields, "APC")) return false;
  auto ranks = data.lists.find("PS_dom_sp");
  if (ranks == data.lists.end()) return false;
  spellDominanceRanks = &ranks->second;
  serviceLineToNpoc = &data.serviceLineToNpoc;
  serviceLineToOutputCode = &data.serviceLineToOutputCode;
  outputEpisodeFields = {"DominantNpoc", "DominantServiceLine", "ServiceLine"};
  outputSpellFields = {"DominantNpoc", "DominantServiceLine"};
  inputEpisodeFields = {"PROCODET",  "Age",      "SEX",      "CLASSPAT",
                        "ADMIMETH",  "MAINSPEF", "TRETSPEF", "Diagnosis",
                        "Procedure", "WardSec",  "PURCODE",  "CSNum"};
  inputSpellFields.clear();
  return true;
}

bool ApcProcessor::CheckEpisode(Episode& episode) const {
  if (validator == nullptr) return false;
  bool result = validator->Validate(episode);
  const auto& diagnoses = episode.items.MultiFor("Diagnosis");
  if (diagnoses.empty() || diagnoses.front().empty()) {
    episode.AddError(
        GroupingError::PositionError("Diagnosis", "", 0, kIsBlank));
    result = false;
  }
  if (episode.items.SingleFor("PROCODET").empty()) {
    episode.AddError(GroupingError::ValueError("PROCODET", "", kIsBlank,
                                               ErrorSection::Episode));
    result = false;
  }
  episode.items.AddSingleIfAbsent("CSNum", "");
  return result;
}

bool ApcProcessor::Process(Spell& spell) const {
  CheckSpellIds(spell);
  for (Episode& episode : spell.episodes) {
    episode.success = false;
    if (CheckEpisode(episode)) {
      // "DGVP" first: rules read it. The programme of care is found with the
      // service line code, before it is replaced by its output code.
      DeriveDgvp(procedureHierarchy, episode);
      serviceLineAssigner.AssignServiceLines(episode);
      SelectEpisodeDominantServiceLine(episodeDominanceRanks, episode);
      SetDominantNpoc(serviceLineToNpoc, episode);
      MapDominantServiceLine(serviceLineToOutputCode, episode);
    }
    episode.success = episode.errors.empty();
  }
  // The spell ranks the episodes' service line codes, so this precedes the
  // translation into output codes.
  SelectSpellDominantServiceLine(spellDominanceRanks, spell);
  SetDominantNpoc(serviceLineToNpoc, spell);
  MapDominantServiceLine(serviceLineToOutputCode, spell);
  for (Episode& episode : spell.episodes) {
    FinaliseServiceLines(serviceLineToOutputCode, episode);
  }
  spell.success = spell.errors.empty();
  return true;
}

}  // namespace orvane
