#ifndef ORVANE_REFERENCEDATA_REFERENCE_FILE_LOADERS_H_
#define ORVANE_REFERENCEDATA_REFERENCE_FILE_LOADERS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "referencedata/reference_files.h"
#include "referencedata/reference_tables.h"

namespace orvane {

class LoadReporter;

// One loader per file format. Each clears its table, opens the file with
// `key`, and reads records for as long as their field count fits the format;
// the first record that does not ends the load. Each returns whether the
// file could be opened (the trigger loader also whether every rule id it
// named exists). Each tells `reporter`, when given, what it read, stored and
// skipped (load_reporter.h); what is stored is the same either way.

bool LoadValidationLists(const std::string& path, std::string_view key,
                         ValidationLists& table,
                         LoadReporter* reporter = nullptr);
bool LoadNamedLists(const std::string& path, std::string_view key,
                    NamedLists& table, LoadReporter* reporter = nullptr);
// Throws RuleMissingFromListTable for a row naming a list `lists` lacks.
// `ids`, when given, is emptied and gets every id the table keeps.
bool LoadRuleDefinitions(const std::string& path, std::string_view key,
                         const NamedLists& lists, Rules& table,
                         RuleIds* ids = nullptr,
                         LoadReporter* reporter = nullptr);
// A row naming a rule id that `rules` (or `ids`, which holds the ids of the
// rules) lacks is not stored; the rest of the file is still read and the
// result is false.
bool LoadServiceLineRules(const std::string& path, std::string_view key,
                          const Rules& rules, ServiceLineRules& table,
                          LoadReporter* reporter = nullptr);
bool LoadServiceLineRules(const std::string& path, std::string_view key,
                          const RuleIds& ids, ServiceLineRules& table,
                          LoadReporter* reporter = nullptr);
// "ServiceLineToNPoC.csv.enc" or "ServiceLineToOutputCode.csv.enc", which
// `file` names.
bool LoadServiceLineMap(const std::string& path, std::string_view key,
                        const ReferenceFile& file, ServiceLineMap& table,
                        LoadReporter* reporter = nullptr);

// ParseReferenceInteger() of what its short path does not decide.
std::optional<int32_t> ParseLongReferenceInteger(std::string_view text);

// A whole-field decimal integer with an optional sign in the signed 32-bit
// range, as the reference files write them; nothing otherwise. Up to nine
// digits after an optional sign read the same in every locale and cannot
// overflow: they are read here, in line, as a load reads tens of thousands
// of them; anything else goes to lexical_cast, which also knows the global
// locale's digit grouping.
inline std::optional<int32_t> ParseReferenceInteger(std::string_view text) {
  const std::size_t signs = !text.empty() && (text[0] == '-' || text[0] == '+');
  if (text.size() > signs && text.size() - signs <= 9) {
    int32_t magnitude = 0;
    std::size_t at = signs;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      magnitude = magnitude * 10 + (text[at] - '0');
    }
    if (at == text.size()) return text[0] == '-' ? -magnitude : magnitude;
  }
  return ParseLongReferenceInteger(text);
}

// The rule type of a file's type name, compared without regard to case.
std::optional<RuleType> FindRuleType(const std::string& name);
// The name the files give a rule type.
const std::string& RuleTypeName(RuleType type);

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_REFERENCE_FILE_LOADERS_H_
