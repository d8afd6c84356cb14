#include "referencedata/code_hash.h"
#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_file_loaders.h"
#include "referencedata/reference_files.h"

namespace orvane {

bool LoadServiceLineRules(const std::string& path, std::string_view key,
                          const Rules& rules, ServiceLineRules& table) {
  RuleIds ids;
  ids.reserve(rules.size());
  for (const auto& [id, rule] : rules) ids.emplace(id, &rule);
  return LoadServiceLineRules(path, key, ids, table);
}

bool LoadServiceLineRules(const std::string& path, std::string_view key,
                          const RuleIds& ids, ServiceLineRules& table) {
  table.clear();
  EncryptedCsvReader reader;
  CsvReaderOptions options;
  options.skipHeader = kTriggerRulesFile.skipsHeader;
  if (!reader.Open(path, key, options)) return false;
  bool complete = true;
  // Rows come grouped by trigger key, mostly in runs that share a gate: the
  // key and the gate of the row before are usually the ones wanted.
  std::string lastCategory;
  std::string lastType;
  std::string lastKey;
  std::vector<ServiceLineGroup>* groups = nullptr;
  std::string lastGateId;
  const Rule* lastGate = nullptr;
  // The entries of the group being filled are gathered apart and moved
  // into it once it is complete, so that each group's entries take one
  // allocation of their size rather than one per doubling.
  ServiceLineGroup* open = nullptr;
  std::vector<ServiceLineEntry> gathered;
  auto close = [&open, &gathered] {
    if (open == nullptr) return;
    open->entries.reserve(open->entries.size() + gathered.size());
    for (ServiceLineEntry& entry : gathered) {
      open->entries.push_back(std::move(entry));
    }
    gathered.clear();
    open = nullptr;
  };
  while (reader.NextRecord() >= kTriggerRulesFile.fields) {
    const auto& fields = reader.fieldViews();
    if (fields[4].empty()) continue;
    const auto rule = ids.find(fields[3]);
    const Rule* gate = lastGate;
    if (gate == nullptr || !SameCode(fields[6], lastGateId)) {
      const auto found = ids.find(fields[6]);
      gate = found == ids.end() ? nullptr : found->second;
      if (gate != nullptr) {
        lastGateId.assign(fields[6]);
        lastGate = gate;
      }
    }
    // Every rule and gate must name an existing rule; dropping the row
    // quietly would group with a rule set other than the one supplied.
    if (rule == ids.end() || gate == nullptr) {
      complete = false;
      continue;
    }
    const std::string_view triggerType = FiledTriggerType(fields[0], fields[1]);
    if (groups == nullptr || !SameCode(fields[0], lastCategory) ||
        !SameCode(triggerType, lastType) || !SameCode(fields[2], lastKey)) {
      lastCategory.assign(fields[0]);
      lastType.assign(triggerType);
      lastKey.assign(fields[2]);
      TriggerKeyMap& keys = table[lastCategory][lastType];
      // Files mostly list a category's keys in ascending order: a key past
      // the last one goes at the end without a search.
      groups = keys.empty() || keys.rbegin()->first < lastKey
                   ? &keys.emplace_hint(keys.end(), lastKey,
                                        std::vector<ServiceLineGroup>())
                          ->second
                   : &keys[lastKey];
    }
    if (groups->empty() || groups->back().gate != gate) {
      // Before the sequence grows, which may move the group being filled.
      close();
      groups->push_back(ServiceLineGroup{gate, {}});
    }
    if (open != &groups->back()) {
      close();
      open = &groups->back();
    }
    gathered.push_back(ServiceLineEntry{std::string(fields[4]),
                                        std::string(fields[7]), rule->second});
  }
  close();
  return complete;
}

}  // namespace orvane
