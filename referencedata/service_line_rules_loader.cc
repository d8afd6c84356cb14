#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_file_loaders.h"

namespace orvane {

bool LoadServiceLineRules(const std::string& path, std::string_view key,
                          const Rules& rules, ServiceLineRules& table) {
  table.clear();
  EncryptedCsvReader reader;
  CsvReaderOptions options;
  options.skipHeader = true;
  if (!reader.Open(path, key, options)) return false;
  bool complete = true;
  while (reader.NextRecord() >= 8) {
    const auto& fields = reader.fieldViews();
    if (fields[4].empty()) continue;
    auto rule = rules.find(std::string(fields[3]));
    auto gate = rules.find(std::string(fields[6]));
    // Every rule and gate must name an existing rule; dropping the row
    // quietly would group with a rule set other than the one supplied.
    if (rule == rules.end() || gate == rules.end()) {
      complete = false;
      continue;
    }
    const bool combination = (fields[0] == "Core" || fields[0] == "URad") &&
                             fields[1] == "Combination";
    const std::string_view triggerType = combination ? "OPCS" : fields[1];
    auto& groups = table[std::string(fields[0])][std::string(triggerType)]
                        [std::string(fields[2])];
    ServiceLineEntry entry{std::string(fields[4]), std::string(fields[7]),
                           &rule->second};
    if (!groups.empty() && groups.back().gate == &gate->second) {
      groups.back().entries.push_back(std::move(entry));
    } else {
      groups.push_back(ServiceLineGroup{&gate->second, {std::move(entry)}});
    }
  }
  return complete;
}

}  // namespace orvane
