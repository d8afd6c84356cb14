/*
 * Builds the JSON record of one grouping out of the callbacks made while the grouping runs. Values
 * are made in the pool that Alloc() picks, and decisions end up in the object that Section()
 * picks: the current episode, the copy of an episode visited again, or the spell. A rule's
 * evaluation is gathered in pendingRule until GateTried or EntryTried takes it over. The callbacks
 * lean on their order: a trigger key is started before its gates are tried, a gate is tried before
 * its entries, and a rule is started before its rows are evaluated. With a sink, Flush and Finish
 * hand out the episodes.
 */
#include "tools/explain/explain_trace.h"

#include "records/grouping_record.h"
#include "referencedata/reference_file_loaders.h"

namespace orvane::cli {
namespace {

// StringRef stores the pointer without copying, so the name's characters must outlive the document
// that holds the value.
JsonValue TypeName(RuleType type) {
  return JsonValue(rapidjson::StringRef(RuleTypeName(type).c_str()));
}

}  // namespace

ExplainTrace::ExplainTrace(const ReferenceData& data, EpisodeSink episodeSink)
    : sink(std::move(episodeSink)) {
  // Both maps turn the reference data round, from address to id, because the callbacks bring
  // pointers. A rule or list is therefore only recognised at the address it has in this very
  // `data`.
  for (const auto& [id, rule] : data.rules()) ruleIds.emplace(&rule, id);
  for (const auto& [name, list] : data.lists()) listNames.emplace(&list, name);
  trace.SetObject();
  trace.AddMember("Episodes", JsonValue(rapidjson::kArrayType),
                  trace.GetAllocator());
  // "Spell" is there from the start, even if no spell event follows; RenderExplanation tells the
  // two cases apart by its member count.
  trace.AddMember("Spell", JsonValue(rapidjson::kObjectType),
                  trace.GetAllocator());
}

// Copies the characters into the current pool, so the caller's string need not live on. Check
// names, reasons and notes go in through StringRef instead and must outlive the trace.
JsonValue ExplainTrace::Text(const std::string& text) {
  return JsonValue(text.data(), static_cast<rapidjson::SizeType>(text.size()),
                   Alloc());
}

// Must choose the same document as Section(): a value has to live in the pool of the document it
// is attached to, since Flush() empties the pool of `revisited` while `trace` lives on.
JsonPoolAllocator& ExplainTrace::Alloc() {
  return revisiting && !inSpell ? revisited.GetAllocator()
                                : trace.GetAllocator();
}

// Needs a sink, which the callers check first.
void ExplainTrace::Flush() {
  sink(revisited);
  // pendingRule may hold values from the pool of `revisited`, so both let go of their contents
  // before that pool is emptied.
  pendingRule.SetNull();
  revisited.SetObject();
  // The only way to give a pool's memory back is to empty it.
  revisited.GetAllocator().Clear();
  revisiting = false;
}

// Without a sink this does nothing, and the episodes stay in document().
void ExplainTrace::Finish() {
  if (!sink) return;
  if (revisiting) Flush();
  JsonValue& episodes = trace["Episodes"];
  // After a second visit the objects in `trace` are what the first visits found, and Flush() has
  // already given the sink the fuller copies.
  if (!revisitedAny) {
    for (const JsonValue& episode : episodes.GetArray()) sink(episode);
  }
  // episodePositions still points at the elements removed here, so no episode event may follow.
  episodes.Clear();
}

// A rule that is not in the reference data, a null one included, is shown as "?".
JsonValue ExplainTrace::RuleName(const Rule* rule) {
  auto it = ruleIds.find(rule);
  return it == ruleIds.end() ? JsonValue("?") : Text(it->second);
}

// Finds the member or adds an empty one of the given type, so that the first event of a kind
// creates its container and later ones append to it. The key is kept by pointer and has to be a
// literal or live as long.
JsonValue& ExplainTrace::Member(JsonValue& object, const char* key,
                                rapidjson::Type type) {
  auto it = object.FindMember(key);
  if (it != object.MemberEnd()) return it->value;
  object.AddMember(rapidjson::StringRef(key), JsonValue(type), Alloc());
  // Looked up again because AddMember may move the object's members; for the same reason the
  // reference returned may dangle once another member is added to that object.
  return object[key];
}

JsonValue& ExplainTrace::Section() {
  // The spell is tested first, as in Alloc(), so spell decisions go to `trace` whatever episode
  // came before.
  if (inSpell) return trace["Spell"];
  if (revisiting) return revisited;
  JsonValue& episodes = trace["Episodes"];
  // Found by its index, not by a walk over the episodes: every event asks
  // for its section, and a walk made a spell of 20,000 episodes take 41 s.
  auto known = episodePositions.find(episodeIndex);
  if (known != episodePositions.end()) return episodes[known->second];
  JsonValue episode(rapidjson::kObjectType);
  episode.AddMember("Index", static_cast<uint64_t>(episodeIndex),
                    trace.GetAllocator());
  // The size before PushBack is the position the new object gets: if episode 7 is the first one
  // seen, it is stored as 7 -> 0.
  episodePositions.emplace(episodeIndex, episodes.Size());
  episodes.PushBack(episode, trace.GetAllocator());
  // PushBack moves the value out of `episode`, so the element in the array is the one to return.
  return episodes[episodes.Size() - 1];
}

void ExplainTrace::EpisodeStarted(std::size_t index) {
  // The start of the next episode is what ends a second visit.
  if (sink && revisiting) Flush();
  episodeIndex = index;
  inSpell = false;
  auto seen = episodePositions.find(index);
  if (sink && seen != episodePositions.end()) {
    // A deep copy into the other pool, so the second visit adds to what the first one found while
    // the object in `trace` stays as it was. Without a sink no copy is made and Section() finds
    // the first object again.
    revisited.CopyFrom(trace["Episodes"][seen->second],
                       revisited.GetAllocator());
    revisiting = true;
    revisitedAny = true;
    return;
  }
  // Called for its effect: the episode gets its object and "Index" even if no decision follows.
  Section();
}

void ExplainTrace::Checked(const char* check, const GroupingRecord& record,
                           std::size_t firstError, bool passed) {
  auto& alloc = Alloc();
  JsonValue entry(rapidjson::kObjectType);
  entry.AddMember("Check", rapidjson::StringRef(check), alloc);
  entry.AddMember("Passed", passed, alloc);
  JsonValue errors(rapidjson::kArrayType);
  // Errors before firstError came from earlier checks. With two errors already on the record and
  // one added by this check, firstError is 2 and only errors[2] is listed.
  for (std::size_t i = firstError; i < record.errors.size(); ++i) {
    const GroupingError& error = record.errors[i];
    JsonValue item(rapidjson::kObjectType);
    item.AddMember("Field", Text(error.field), alloc);
    item.AddMember("Message", Text(std::string(MessageText(error))), alloc);
    item.AddMember("Value", Text(std::string(ShownValue(error))), alloc);
    item.AddMember("Index", Text(std::string(ShownIndex(error))), alloc);
    errors.PushBack(item, alloc);
  }
  entry.AddMember("Errors", errors, alloc);
  Member(Section(), "Checks", rapidjson::kArrayType).PushBack(entry, alloc);
}

void ExplainTrace::DgvpCandidate(const std::string& code, const int32_t* rank,
                                 bool takesTheLead) {
  auto& alloc = Alloc();
  JsonValue& dgvp = Member(Section(), "Dgvp", rapidjson::kObjectType);
  JsonValue candidate(rapidjson::kObjectType);
  candidate.AddMember("Code", Text(code), alloc);
  // A null rank is written as JSON null, which the text form shows as "unranked".
  if (rank != nullptr) {
    candidate.AddMember("Rank", *rank, alloc);
  } else {
    candidate.AddMember("Rank", JsonValue(), alloc);
  }
  candidate.AddMember("TakesTheLead", takesTheLead, alloc);
  Member(dgvp, "Candidates", rapidjson::kArrayType).PushBack(candidate, alloc);
  if (takesTheLead) {
    // Overwritten by each new leader, so the last one stays. If A takes the lead and then B does,
    // both candidates say TakesTheLead and "Chosen" is B.
    Member(dgvp, "Chosen", rapidjson::kStringType) = Text(code);
  }
}

// Opens an entry at the end of "TriggerKeys"; the gate, entry and finish callbacks work on the
// last element and do not look at the key again.
void ExplainTrace::TriggerKeyStarted(const std::string& key) {
  auto& alloc = Alloc();
  JsonValue entry(rapidjson::kObjectType);
  entry.AddMember("Key", Text(key), alloc);
  entry.AddMember("Groups", JsonValue(rapidjson::kArrayType), alloc);
  Member(Section(), "TriggerKeys", rapidjson::kArrayType)
      .PushBack(entry, alloc);
}

void ExplainTrace::GateTried(const ServiceLineGroup& group, bool holds) {
  auto& alloc = Alloc();
  JsonValue& keys = Section()["TriggerKeys"];
  JsonValue& groups = keys[keys.Size() - 1]["Groups"];
  JsonValue entry(rapidjson::kObjectType);
  entry.AddMember("Gate", RuleName(group.gate), alloc);
  entry.AddMember("Holds", holds, alloc);
  // AddMember moves pendingRule into the entry. It is null if no rule was reported since the last
  // gate or entry, and RenderRule prints nothing for that.
  entry.AddMember("Evaluation", pendingRule, alloc);
  entry.AddMember("Entries", JsonValue(rapidjson::kArrayType), alloc);
  groups.PushBack(entry, alloc);
  pendingRule.SetNull();
}

void ExplainTrace::EntryTried(const ServiceLineEntry& entryTried, bool holds) {
  auto& alloc = Alloc();
  JsonValue& keys = Section()["TriggerKeys"];
  JsonValue& groups = keys[keys.Size() - 1]["Groups"];
  JsonValue entry(rapidjson::kObjectType);
  entry.AddMember("Rule", RuleName(entryTried.rule), alloc);
  entry.AddMember("ServiceLine", Text(entryTried.serviceLine), alloc);
  entry.AddMember("Holds", holds, alloc);
  entry.AddMember("Evaluation", pendingRule, alloc);
  // Goes to the gate tried last, so GateTried must have been called for this key.
  groups[groups.Size() - 1]["Entries"].PushBack(entry, alloc);
  pendingRule.SetNull();
}

void ExplainTrace::TriggerKeyFinished(const std::string& /*key*/,
                                      const ServiceLineEntry* chosen) {
  auto& alloc = Alloc();
  JsonValue& keys = Section()["TriggerKeys"];
  JsonValue& key = keys[keys.Size() - 1];
  if (chosen == nullptr) {
    // An explicit null, because RenderExplanation reads "Chosen" of each key without testing that
    // it is there.
    key.AddMember("Chosen", JsonValue(), alloc);
    return;
  }
  JsonValue choice(rapidjson::kObjectType);
  choice.AddMember("ServiceLine", Text(chosen->serviceLine), alloc);
  choice.AddMember("Rule", RuleName(chosen->rule), alloc);
  key.AddMember("Chosen", choice, alloc);
}

// Starts afresh, dropping an evaluation that no gate or entry has taken.
void ExplainTrace::RuleStarted(const Rule& rule) {
  auto& alloc = Alloc();
  pendingRule.SetObject();
  pendingRule.AddMember("Rule", RuleName(&rule), alloc);
  pendingRule.AddMember("Rows", JsonValue(rapidjson::kArrayType), alloc);
}

// Has no "Rows", since none were evaluated this time; readers must test "Remembered" before they
// ask for them.
void ExplainTrace::RuleRemembered(const Rule& rule, bool holds) {
  auto& alloc = Alloc();
  pendingRule.SetObject();
  pendingRule.AddMember("Rule", RuleName(&rule), alloc);
  pendingRule.AddMember("Remembered", true, alloc);
  pendingRule.AddMember("Holds", holds, alloc);
}

void ExplainTrace::RowEvaluated(const Rule& rule, std::size_t row,
                                const RowOutcome& outcome) {
  auto& alloc = Alloc();
  const RuleDefinition& definition = rule[row];
  JsonValue entry(rapidjson::kObjectType);
  // Rows count from 0 in the rule and from 1 in the trace.
  entry.AddMember("Row", static_cast<uint64_t>(row + 1), alloc);
  entry.AddMember("Type", TypeName(definition.type), alloc);
  entry.AddMember("DataItem", Text(definition.dataItem), alloc);
  entry.AddMember("FirstPosition", definition.firstPosition, alloc);
  entry.AddMember("LastPosition", definition.lastPosition, alloc);
  entry.AddMember("Threshold", static_cast<int>(definition.threshold), alloc);
  // A row whose list is not among the reference data's lists gets a null "List", shown as "none".
  auto list = listNames.find(definition.list);
  if (list != listNames.end()) {
    entry.AddMember("List", Text(list->second), alloc);
  } else {
    entry.AddMember("List", JsonValue(), alloc);
  }
  entry.AddMember("Holds", outcome.holds, alloc);
  // "Code" and "Position" are written together or not at all, and RenderRule counts on that.
  if (outcome.code != nullptr) {
    entry.AddMember("Code", Text(*outcome.code), alloc);
    entry.AddMember("Position", outcome.position, alloc);
  }
  if (outcome.sum) entry.AddMember("Sum", *outcome.sum, alloc);
  if (outcome.level) entry.AddMember("Level", *outcome.level, alloc);
  if (!outcome.levels.empty()) {
    JsonValue levels(rapidjson::kArrayType);
    for (int32_t level : outcome.levels) levels.PushBack(level, alloc);
    entry.AddMember("Levels", levels, alloc);
  }
  if (outcome.triggerPosition) {
    entry.AddMember("TriggerPosition", *outcome.triggerPosition, alloc);
  }
  if (outcome.note != nullptr) {
    entry.AddMember("Note", rapidjson::StringRef(outcome.note), alloc);
  }
  pendingRule["Rows"].PushBack(entry, alloc);
}

void ExplainTrace::RuleFinished(const Rule& rule, bool holds) {
  auto& alloc = Alloc();
  pendingRule.AddMember("Holds", holds, alloc);
  // Rows after the first that failed are never looked at.
  const std::size_t evaluated = pendingRule["Rows"].Size();
  // The number of rows recorded is also the index of the first one not reached: with 4 rows and 2
  // evaluated, rows 3 and 4 are added as skipped. This needs rows reported from 0 without gaps.
  for (std::size_t row = evaluated; row < rule.size(); ++row) {
    JsonValue entry(rapidjson::kObjectType);
    entry.AddMember("Row", static_cast<uint64_t>(row + 1), alloc);
    entry.AddMember("Type", TypeName(rule[row].type), alloc);
    entry.AddMember("Skipped", true, alloc);
    pendingRule["Rows"].PushBack(entry, alloc);
  }
}

void ExplainTrace::SpellStarted() {
  // The last episode visited again ends here, as no further EpisodeStarted will flush it.
  if (sink && revisiting) Flush();
  inSpell = true;
}

void ExplainTrace::DominanceCandidate(const char* level, std::size_t episode,
                                      const std::string& code,
                                      const int32_t* rank, bool takesTheLead) {
  auto& alloc = Alloc();
  JsonValue& dominance = Member(Section(), "Dominance", rapidjson::kObjectType);
  JsonValue candidate(rapidjson::kObjectType);
  // Compares the text, not the pointer. Below spell level the section itself already says which
  // episode is meant.
  if (std::string(level) == "spell") {
    candidate.AddMember("Episode", static_cast<uint64_t>(episode), alloc);
  }
  candidate.AddMember("ServiceLine", Text(code), alloc);
  if (rank != nullptr) {
    candidate.AddMember("Rank", *rank, alloc);
  } else {
    candidate.AddMember("Rank", JsonValue(), alloc);
  }
  candidate.AddMember("TakesTheLead", takesTheLead, alloc);
  Member(dominance, "Candidates", rapidjson::kArrayType)
      .PushBack(candidate, alloc);
  if (takesTheLead)
    Member(dominance, "Chosen", rapidjson::kStringType) = Text(code);
}

void ExplainTrace::DominanceEpisodeSkipped(std::size_t episode,
                                           const char* reason) {
  auto& alloc = Alloc();
  JsonValue& dominance = Member(Section(), "Dominance", rapidjson::kObjectType);
  JsonValue skipped(rapidjson::kObjectType);
  skipped.AddMember("Episode", static_cast<uint64_t>(episode), alloc);
  skipped.AddMember("Reason", rapidjson::StringRef(reason), alloc);
  // "Skipped" goes inside "Dominance", where RenderDominance looks for it.
  Member(dominance, "Skipped", rapidjson::kArrayType).PushBack(skipped, alloc);
}

void ExplainTrace::ProgrammeOfCare(const GroupingRecord& /*record*/,
                                   const std::string& serviceLine,
                                   const std::string* programme) {
  auto& alloc = Alloc();
  JsonValue entry(rapidjson::kObjectType);
  entry.AddMember("ServiceLine", Text(serviceLine), alloc);
  if (programme != nullptr) {
    entry.AddMember("Programme", Text(*programme), alloc);
  } else {
    entry.AddMember("Programme", JsonValue(), alloc);
  }
  // AddMember does not look for an existing key, so this expects one call per section; OutputCode
  // below does too.
  Section().AddMember("ProgrammeOfCare", entry, alloc);
}

void ExplainTrace::OutputCode(const GroupingRecord& /*record*/,
                              const std::string& code,
                              const std::string* outputCode) {
  auto& alloc = Alloc();
  JsonValue entry(rapidjson::kObjectType);
  entry.AddMember("Code", Text(code), alloc);
  if (outputCode != nullptr) {
    entry.AddMember("OutputCode", Text(*outputCode), alloc);
  } else {
    entry.AddMember("OutputCode", JsonValue(), alloc);
  }
  Section().AddMember("OutputCode", entry, alloc);
}

}  // namespace orvane::cli
