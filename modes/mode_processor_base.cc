#include "modes/mode_processor_base.h"

#include "referencedata/reference_data.h"

namespace orvane {
namespace {

const NamedList* FindList(const ReferenceData& data, const char* name) {
  auto it = data.lists().find(name);
  return it == data.lists().end() ? nullptr : &it->second;
}

}  // namespace

bool ModeProcessorBase::PrepareShared(const ReferenceData& data,
                                      const std::vector<ValidatedField>& fields,
                                      const std::string& category) {
  serviceLineAssigner.Clear();
  procedureHierarchy = nullptr;
  episodeDominanceRanks = nullptr;
  serviceLineToNpoc = nullptr;
  serviceLineToOutputCode = nullptr;

  validator = std::make_unique<EpisodeValidator>(data);
  // A list missing here only leaves its field unchecked.
  for (const ValidatedField& field : fields) {
    validator->RegisterField(field.field, field.list, field.allowBlank);
  }
  if (!ruleEvaluator.Prepare(data)) return false;
  // "ProcHier" ranks procedure codes; the highest-ranked procedure of an
  // episode becomes its "DGVP" (its dominant grouping procedure), which
  // rules of the DGVP types read.
  procedureHierarchy = FindList(data, kProcedureHierarchyList);
  if (procedureHierarchy == nullptr) return false;
  if (!serviceLineAssigner.Prepare(ruleEvaluator, data, category)) return false;
  // "PS_dom" ranks service lines for an episode's dominant one ("PS_dom_sp",
  // which APC reads too, for the spell's).
  episodeDominanceRanks = FindList(data, kEpisodeDominanceList);
  return episodeDominanceRanks != nullptr;
}

}  // namespace orvane
