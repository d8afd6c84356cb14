/*
 * Prepares one mode from reference data and runs it over a spell. Prepare borrows pointers into
 * the loaded tables, and Process then works through the episodes in order: check, derive "DGVP",
 * assign service lines, choose the dominant one, and look up its programme and output code. The
 * spell then takes its own dominant line from the codes the episodes still hold. Success flags
 * come from the error lists, not from the steps' return values, so a fault has to be added as an
 * error to count.
 */
#include "modes/apc_processor.h"

#include "modes/dgvp.h"
#include "modes/dominance.h"
#include "records/grouping_record.h"
#include "referencedata/reference_data.h"
#include "rules/grouping_observer.h"

namespace orvane {
namespace {

// Every episode must belong to an identified spell: its own "SpellId" when it
// has one, the spell's "Id" otherwise.
void CheckSpellIds(Spell& spell, GroupingObserver* observer) {
  // An absent "Id" reads as an empty string, so a missing identifier and an empty one are treated
  // alike.
  const std::string& spellId = spell.items.SingleFor("Id");
  for (std::size_t index = 0; index < spell.episodes.size(); ++index) {
    Episode& episode = spell.episodes[index];
    const std::size_t before = episode.errors.size();
    const std::string* episodeSpellId =
        episode.items.FindSingle(kEpisodeSpellIdItem);
    // An episode's own item decides as soon as it exists: an empty "SpellId" is blank even under a
    // spell whose "Id" is "S1", and a filled one passes even when the spell has none.
    const bool blank =
        episodeSpellId != nullptr ? episodeSpellId->empty() : spellId.empty();
    if (blank) {
      episode.AddError(
          GroupingError::ValueError("Id", "", kIsBlank, ErrorSection::Spell));
    }
    if (observer != nullptr) {
      observer->EpisodeStarted(index);
      observer->Checked("spell identifier", episode, before, !blank);
    }
  }
}

// Reports one check of an episode when observed.
void Report(GroupingObserver* observer, const char* check,
            const Episode& episode, std::size_t before, bool passed) {
  if (observer != nullptr) observer->Checked(check, episode, before, passed);
}

}  // namespace

const std::vector<ValidatedField>& ApcProcessor::ValidatedFields() {
  static const std::vector<ValidatedField> kFields = {
      {"ADMIMETH", "ADMIMETH", false}, {"Age", "Age", false},
      {"SEX", "SEX", false},           {"MAINSPEF", "MAINSPEF", false},
      {"CLASSPAT", "CLASSPAT", false}, {"TRETSPEF", "TRETSPEF", false},
      {"Procedure", "OPCS", true},     {"Diagnosis", "ICD", true},
      {"WardSec", "WardSec", true}};
  return kFields;
}

std::vector<const char*> ApcProcessor::NeededLists() {
  std::vector<const char*> lists = SharedLists();
  lists.push_back(kSpellDominanceList);
  return lists;
}

bool ApcProcessor::Prepare(const ReferenceData& data) {
  // Cleared first, so that a failed Prepare leaves no pointer from an earlier load; the spell
  // selection does nothing on null.
  spellDominanceRanks = nullptr;
  if (!PrepareShared(data, ValidatedFields(), kName)) return false;
  auto ranks = data.lists().find(kSpellDominanceList);
  if (ranks == data.lists().end()) return false;
  spellDominanceRanks = &ranks->second;
  // Addresses, not copies: the reference data must stay loaded for as long as this processor is
  // used.
  serviceLineToNpoc = &data.serviceLineToNpoc();
  serviceLineToOutputCode = &data.serviceLineToOutputCode();
  outputEpisodeFields = {"DominantNpoc", "DominantServiceLine", "ServiceLine"};
  outputSpellFields = {"DominantNpoc", "DominantServiceLine"};
  inputEpisodeFields = {"PROCODET",  "Age",      "SEX",      "CLASSPAT",
                        "ADMIMETH",  "MAINSPEF", "TRETSPEF", "Diagnosis",
                        "Procedure", "WardSec",  "PURCODE",  "CSNum"};
  inputSpellFields.clear();
  return true;
}

bool ApcProcessor::CheckEpisode(Episode& episode,
                                GroupingObserver* observer) const {
  if (validator == nullptr) {
    Report(observer, "mode not prepared", episode, episode.errors.size(),
           false);
    return false;
  }
  std::size_t before = episode.errors.size();
  bool result = validator->Validate(episode);
  Report(observer, "validation lists", episode, before, result);
  before = episode.errors.size();
  const auto& diagnoses = episode.items.MultiFor("Diagnosis");
  // Just the first position matters here: {"", "X"} is an error at position 0, while {"X", ""}
  // passes this check.
  if (diagnoses.empty() || diagnoses.front().empty()) {
    episode.AddError(
        GroupingError::PositionError("Diagnosis", "", 0, kIsBlank));
    result = false;
  }
  // Judged by the error count because `result` may already be false from the validation lists,
  // which says nothing about this check.
  Report(observer, "first diagnosis", episode, before,
         episode.errors.size() == before);
  before = episode.errors.size();
  if (episode.items.SingleFor("PROCODET").empty()) {
    episode.AddError(GroupingError::ValueError("PROCODET", "", kIsBlank,
                                               ErrorSection::Episode));
    result = false;
  }
  Report(observer, "PROCODET", episode, before,
         episode.errors.size() == before);
  episode.items.AddSingleIfAbsent("CSNum", "");
  return result;
}

bool ApcProcessor::Process(Spell& spell, GroupingObserver* observer) const {
  CheckSpellIds(spell, observer);
  for (std::size_t index = 0; index < spell.episodes.size(); ++index) {
    Episode& episode = spell.episodes[index];
    if (observer != nullptr) observer->EpisodeStarted(index);
    episode.success = false;
    if (CheckEpisode(episode, observer)) {
      // "DGVP" first: rules read it. The programme of care is found with the
      // service line code, before it is replaced by its output code.
      DeriveDgvp(procedureHierarchy, ruleEvaluator.Index(), episode, observer);
      serviceLineAssigner.AssignServiceLines(episode, observer);
      SelectEpisodeDominantServiceLine(episodeDominanceRanks, episode,
                                       observer);
      SetDominantNpoc(serviceLineToNpoc, episode, observer);
      MapDominantServiceLine(serviceLineToOutputCode, episode, observer);
    }
    // A blank spell identifier does not stop the grouping above, but its error, added before the
    // loop, still makes the episode unsuccessful.
    episode.success = episode.errors.empty();
  }
  // The spell ranks the episodes' service line codes, so this precedes the
  // translation into output codes.
  if (observer != nullptr) observer->SpellStarted();
  // Episodes that failed their checks are not left out: they were assigned no service lines above,
  // but those they came with are ranked.
  SelectSpellDominantServiceLine(spellDominanceRanks, spell, observer);
  SetDominantNpoc(serviceLineToNpoc, spell, observer);
  MapDominantServiceLine(serviceLineToOutputCode, spell, observer);
  for (Episode& episode : spell.episodes) {
    FinaliseServiceLines(serviceLineToOutputCode, episode);
  }
  // Counts the spell's own errors alone; an episode's errors do not fail its spell.
  spell.success = spell.errors.empty();
  return true;
}

}  // namespace orvane
