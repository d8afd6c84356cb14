#ifndef ORVANE_MODES_MODE_PROCESSOR_BASE_H_
#define ORVANE_MODES_MODE_PROCESSOR_BASE_H_

#include <memory>
#include <string>
#include <vector>

#include "modes/mode_processor.h"
#include "modes/service_line_assigner.h"
#include "referencedata/reference_files.h"
#include "referencedata/reference_tables.h"
#include "rules/episode_validator.h"
#include "rules/rule_evaluator.h"

namespace orvane {

struct ValidatedField {
  const char* field;
  const char* list;
  bool allowBlank;
};

// What the APC and NAC modes share: the validator, the rule evaluator, the
// service line assigner, the reference data they read and the field lists.
// Not copyable: the assigner points at the evaluator.
class ModeProcessorBase : public IModeProcessor {
 public:
  ModeProcessorBase() = default;
  ModeProcessorBase(const ModeProcessorBase&) = delete;
  ModeProcessorBase& operator=(const ModeProcessorBase&) = delete;

  const FieldList& OutputSpellFields() const override {
    return outputSpellFields;
  }
  const FieldList& OutputEpisodeFields() const override {
    return outputEpisodeFields;
  }
  const FieldList& InputSpellFields() const override {
    return inputSpellFields;
  }
  const FieldList& InputEpisodeFields() const override {
    return inputEpisodeFields;
  }

  // The named lists every mode needs to prepare, in the order it looks
  // them up.
  static std::vector<const char*> SharedLists() {
    return {kApproachList, kSiteList, kProcedureHierarchyList,
            kEpisodeDominanceList};
  }

 protected:
  // Drops every reference, builds a new validator with `fields`, then takes
  // "Approach" and "Site", "ProcHier", the service line rules of `category`
  // and "PS_dom". The first missing piece ends it with false, leaving the
  // later references null.
  bool PrepareShared(const ReferenceData& data,
                     const std::vector<ValidatedField>& fields,
                     const std::string& category);

  // Created by every preparation; null before the first.
  std::unique_ptr<EpisodeValidator> validator;
  RuleEvaluator ruleEvaluator;
  ServiceLineAssigner serviceLineAssigner;
  // These point into the ReferenceData given to the last Prepare() and are
  // valid until its next Load(); null where that preparation stopped short.
  const NamedList* procedureHierarchy = nullptr;
  const NamedList* episodeDominanceRanks = nullptr;
  const ServiceLineMap* serviceLineToNpoc = nullptr;
  const ServiceLineMap* serviceLineToOutputCode = nullptr;

  FieldList outputEpisodeFields;
  FieldList outputSpellFields;
  FieldList inputEpisodeFields;
  FieldList inputSpellFields;
};

}  // namespace orvane

#endif  // ORVANE_MODES_MODE_PROCESSOR_BASE_H_
