#ifndef ORVANE_TOOLS_EXPLAIN_EXPLAIN_TRACE_H_
#define ORVANE_TOOLS_EXPLAIN_EXPLAIN_TRACE_H_

#include <cstddef>
#include <functional>
#include <string>

#include <boost/unordered_map.hpp>
#include <rapidjson/document.h>

#include "plugin/json_allocator.h"
#include "referencedata/reference_data.h"
#include "rules/grouping_observer.h"

namespace orvane::cli {

// Records every decision of one grouping as a JSON document:
//   {"Episodes":[{"Index","Checks","Dgvp","TriggerKeys","Dominance",
//                 "ProgrammeOfCare","OutputCode"}],
//    "Spell":{"Dominance","Skipped","ProgrammeOfCare","OutputCode"}}
// Rules and lists are named by their ids in `data`, which must outlive the
// trace. One trace per grouping call.
class ExplainTrace : public GroupingObserver {
 public:
  // Given each episode's object once it is whole, in the order of
  // "Episodes"; the object is valid during the call only.
  using EpisodeSink = std::function<void(const JsonValue& episode)>;

  // With a sink the trace holds one episode's decisions at a time (each
  // takes tens of kilobytes), so that a spell of any length is explained
  // in memory of one episode: document() then keeps the spell's section and
  // none of the episodes.
  explicit ExplainTrace(const ReferenceData& data, EpisodeSink sink = nullptr);

  const JsonDocument& document() const { return trace; }
  // Gives the sink the episodes not yet given; call once the grouping has
  // returned.
  void Finish();

  void EpisodeStarted(std::size_t index) override;
  void Checked(const char* check, const GroupingRecord& record,
               std::size_t firstError, bool passed) override;
  void DgvpCandidate(const std::string& code, const int32_t* rank,
                     bool takesTheLead) override;
  void TriggerKeyStarted(const std::string& key) override;
  void GateTried(const ServiceLineGroup& group, bool holds) override;
  void EntryTried(const ServiceLineEntry& entry, bool holds) override;
  void TriggerKeyFinished(const std::string& key,
                          const ServiceLineEntry* chosen) override;
  void RuleStarted(const Rule& rule) override;
  void RuleRemembered(const Rule& rule, bool holds) override;
  void RowEvaluated(const Rule& rule, std::size_t row,
                    const RowOutcome& outcome) override;
  void RuleFinished(const Rule& rule, bool holds) override;
  void SpellStarted() override;
  void DominanceCandidate(const char* level, std::size_t episode,
                          const std::string& code, const int32_t* rank,
                          bool takesTheLead) override;
  void DominanceEpisodeSkipped(std::size_t episode,
                               const char* reason) override;
  void ProgrammeOfCare(const GroupingRecord& record,
                       const std::string& serviceLine,
                       const std::string* programme) override;
  void OutputCode(const GroupingRecord& record, const std::string& code,
                  const std::string* outputCode) override;

 private:
  JsonValue Text(const std::string& text);
  JsonValue RuleName(const Rule* rule);
  // Where the values of the current section are made.
  JsonPoolAllocator& Alloc();
  // Gives the sink the episode being visited again, and lets go of it.
  void Flush();
  // The object of the current section: the current episode or the spell.
  JsonValue& Section();
  JsonValue& Member(JsonValue& object, const char* key, rapidjson::Type type);

  boost::unordered_map<const Rule*, std::string> ruleIds;
  boost::unordered_map<const NamedList*, std::string> listNames;
  JsonDocument trace;
  JsonValue pendingRule;
  bool inSpell = false;
  std::size_t episodeIndex = 0;
  // Where each episode's object stands in "Episodes".
  boost::unordered_map<std::size_t, rapidjson::SizeType> episodePositions;
  EpisodeSink sink;
  // With a sink: APC visits every episode once for its spell identifier
  // and then again to group it. The second visit is made in `revisited`,
  // from a copy of what the first one found, and given to the sink when it
  // ends; episodes visited once are given at Finish().
  JsonDocument revisited;
  bool revisiting = false;
  bool revisitedAny = false;
};

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_EXPLAIN_EXPLAIN_TRACE_H_
