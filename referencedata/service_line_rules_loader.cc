#include "referencedata/code_hash.h"
#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/load_reporter.h"
#include "referencedata/reference_file_loaders.h"
#include "referencedata/reference_files.h"

namespace orvane {

bool LoadServiceLineRules(const std::string& path, std::string_view key,
                          const Rules& rules, ServiceLineRules& table,
                          LoadReporter* reporter) {
  RuleIds ids;
  ids.reserve(rules.size());
  for (const auto& [id, rule] : rules) ids.emplace(id, &rule);
  return LoadServiceLineRules(path, key, ids, table, reporter);
}

namespace {

// Files the trigger table's rows one after another. Rows come grouped by
// trigger key, mostly in runs that share a gate: the key and the gate of the
// row before are usually the ones wanted.
class TriggerRowFiler {
 public:
  TriggerRowFiler(const RuleIds& ruleIds, ServiceLineRules& filled)
      : ids(ruleIds), table(filled) {}
  TriggerRowFiler(const TriggerRowFiler&) = delete;
  TriggerRowFiler& operator=(const TriggerRowFiler&) = delete;

  // False when the row names a rule or gate that does not exist.
  bool File(const std::vector<std::string_view>& fields) {
    const auto rule = ids.find(fields[3]);
    const Rule* gate = GateOf(fields[6]);
    // Every rule and gate must name an existing rule; dropping the row
    // quietly would group with a rule set other than the one supplied.
    if (rule == ids.end() || gate == nullptr) return false;
    std::vector<ServiceLineGroup>& ofKey =
        GroupsOf(fields[0], FiledTriggerType(fields[0], fields[1]), fields[2]);
    if (ofKey.empty() || ofKey.back().gate != gate) {
      // Before the sequence grows, which may move the group being filled.
      Close();
      ofKey.push_back(ServiceLineGroup{gate, {}});
    }
    if (open != &ofKey.back()) {
      Close();
      open = &ofKey.back();
    }
    gathered.push_back(ServiceLineEntry{std::string(fields[4]),
                                        std::string(fields[7]), rule->second});
    return true;
  }
  // Moves the last group's entries in.
  void Finish() { Close(); }

 private:
  const Rule* GateOf(std::string_view id) {
    if (lastGate != nullptr && SameCode(id, lastGateId)) return lastGate;
    const auto found = ids.find(id);
    const Rule* gate = found == ids.end() ? nullptr : found->second;
    if (gate != nullptr) {
      lastGateId.assign(id);
      lastGate = gate;
    }
    return gate;
  }

  std::vector<ServiceLineGroup>& GroupsOf(std::string_view category,
                                          std::string_view triggerType,
                                          std::string_view key) {
    if (groups != nullptr && SameCode(category, lastCategory) &&
        SameCode(triggerType, lastType) && SameCode(key, lastKey)) {
      return *groups;
    }
    lastCategory.assign(category);
    lastType.assign(triggerType);
    lastKey.assign(key);
    TriggerKeyMap& keys = table[lastCategory][lastType];
    // Files mostly list a category's keys in ascending order: a key past
    // the last one goes at the end without a search.
    groups = keys.empty() || keys.rbegin()->first < lastKey
                 ? &keys.emplace_hint(keys.end(), lastKey,
                                      std::vector<ServiceLineGroup>())
                        ->second
                 : &keys[lastKey];
    return *groups;
  }

  // The entries of the group being filled are gathered apart and moved into
  // it once it is complete, so that each group's entries take one
  // allocation of their size rather than one per doubling.
  void Close() {
    if (open == nullptr) return;
    open->entries.reserve(open->entries.size() + gathered.size());
    for (ServiceLineEntry& entry : gathered) {
      open->entries.push_back(std::move(entry));
    }
    gathered.clear();
    open = nullptr;
  }

  const RuleIds& ids;
  ServiceLineRules& table;
  std::string lastCategory;
  std::string lastType;
  std::string lastKey;
  std::vector<ServiceLineGroup>* groups = nullptr;
  std::string lastGateId;
  const Rule* lastGate = nullptr;
  ServiceLineGroup* open = nullptr;
  std::vector<ServiceLineEntry> gathered;
};

// Tells which of the row's rule (column 4) and gate (column 7) is missing.
[[gnu::cold]] void ReportMissingRules(
    const std::vector<std::string_view>& fields, const RuleIds& ids,
    ReportedLoad& load) {
  for (const std::size_t column : {std::size_t{4}, std::size_t{7}}) {
    if (ids.find(fields[column - 1]) == ids.end()) {
      load.Skipped(fields, SkipReason::kMissingRule, column);
    }
  }
}

}  // namespace

bool LoadServiceLineRules(const std::string& path, std::string_view key,
                          const RuleIds& ids, ServiceLineRules& table,
                          LoadReporter* reporter) {
  table.clear();
  EncryptedCsvReader reader;
  ReportedLoad load(reporter, kTriggerRulesFile);
  CsvReaderOptions options;
  options.skipHeader = kTriggerRulesFile.skipsHeader;
  if (!load.Open(reader, path, key, options)) return false;
  bool complete = true;
  TriggerRowFiler filer(ids, table);
  unsigned count = 0;
  while ((count = reader.NextRecord()) >= kTriggerRulesFile.fields) {
    const auto& fields = reader.fieldViews();
    if (load) load.Read(fields);
    if (fields[4].empty()) {
      if (load) load.Skipped(fields, SkipReason::kEmptyServiceLine, 5);
      continue;
    }
    if (filer.File(fields)) {
      if (load) load.Taken(fields);
      continue;
    }
    complete = false;
    if (load) ReportMissingRules(fields, ids, load);
  }
  filer.Finish();
  if (load) load.Ended(reader, count);
  return complete;
}

}  // namespace orvane
