#include <array>
#include <iterator>
#include <locale>

#include "referencedata/code_hash.h"
#include "referencedata/code_table.h"
#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/load_reporter.h"
#include "referencedata/reference_data.h"
#include "referencedata/reference_file_loaders.h"

namespace orvane {
namespace {

// Columns 4 to 6 convert all or nothing: one bad number and the row keeps
// the defaults 1, 1 and 0.
void ConvertNumbers(const std::vector<std::string_view>& fields,
                    RuleDefinition& definition, ReportedLoad& load) {
  int32_t numbers[3] = {1, 1, 0};
  for (int column = 0; column < 3; ++column) {
    const std::string_view text = fields[static_cast<std::size_t>(3 + column)];
    if (text.empty()) continue;
    const std::optional<int32_t> number = ParseReferenceInteger(text);
    if (!number) {
      if (load) {
        load.NumberChanged(fields, NumberChange::kDefaultsTaken,
                           static_cast<std::size_t>(4 + column));
      }
      return;
    }
    numbers[column] = *number;
  }
  definition.firstPosition = numbers[0];
  definition.lastPosition = numbers[1];
  definition.threshold = ThresholdOf(numbers[2]);
  if (load && definition.threshold != numbers[2]) {
    load.NumberChanged(fields, NumberChange::kThresholdCut, 6);
  }
}

}  // namespace

namespace {

const std::array<std::string, 10>& RuleTypeNames() {
  static const std::array<std::string, 10> kNames = {"DataItemInList",
                                                     "NestedDataItemInList",
                                                     "DGVPInList",
                                                     "NestedDGVPInList",
                                                     "True",
                                                     "SumListValues",
                                                     "SumDistinctValues",
                                                     "RelDataItemInList",
                                                     "AllDataItemInList",
                                                     "NextDataItemInList"};
  return kNames;
}

}  // namespace

const std::string& RuleTypeName(RuleType type) {
  return RuleTypeNames()[static_cast<std::size_t>(type)];
}

namespace {

// The comparison boost::iequals makes with the global locale, with the
// locale's case table fetched once rather than for every character.
std::optional<RuleType> FindRuleTypeWith(const std::ctype<char>& ctype,
                                         std::string_view name) {
  const auto& kNames = RuleTypeNames();
  // Files mostly spell the names as they are; no two names are equal
  // without regard to case, so an exact match is the answer.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<RuleType>(i);
  }
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::string& candidate = kNames[i];
    if (candidate.size() != name.size()) continue;
    bool equal = true;
    for (std::size_t k = 0; k < name.size() && equal; ++k) {
      equal = ctype.toupper(name[k]) == ctype.toupper(candidate[k]);
    }
    if (equal) return static_cast<RuleType>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<RuleType> FindRuleType(const std::string& name) {
  const std::locale locale;
  return FindRuleTypeWith(std::use_facet<std::ctype<char>>(locale), name);
}

namespace {

// Fills `named` with every id the file gives rows, each rule emptied of what
// it held before when the file first names it.
bool ReadRuleDefinitions(const std::string& path, std::string_view key,
                         const NamedLists& lists, Rules& table, RuleIds& named,
                         LoadReporter* reporter) {
  EncryptedCsvReader reader;
  ReportedLoad load(reporter, kRuleDefsFile);
  if (!load.Open(reader, path, key, CsvReaderOptions())) return false;
  // The global locale of this load, as FindRuleType takes it.
  const std::locale locale;
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  // A rule's rows are usually consecutive, so the rule of the row before
  // is usually the one wanted.
  std::string lastId;
  Rule* last = nullptr;
  // Rows name a few hundred lists tens of thousands of times: found by
  // name in a flat table, without making a text of the name.
  CodeMap<const NamedList*> listsByName;
  listsByName.reserve(lists.size());
  for (const auto& [name, list] : lists) listsByName.emplace(name, &list);
  // With a reporter, a missing list ends the load only once the rest of the
  // file has been read for it, so that it hears of every such row; nothing
  // more is stored after the first.
  bool listMissing = false;
  unsigned count = 0;
  while ((count = reader.NextRecord()) == kRuleDefsFile.fields) {
    const auto& fields = reader.fieldViews();
    if (load) load.Read(fields);
    if (fields[0].empty()) {
      if (load) load.Skipped(fields, SkipReason::kEmptyRuleId, 1);
      continue;
    }
    const std::optional<RuleType> type = FindRuleTypeWith(ctype, fields[1]);
    if (!type) {
      if (load) load.Skipped(fields, SkipReason::kUnknownRuleType, 2);
      continue;
    }
    RuleDefinition definition;
    definition.type = *type;
    definition.dataItem = fields[2];
    ConvertNumbers(fields, definition, load);
    if (!fields[6].empty()) {
      const auto list = listsByName.find(fields[6]);
      if (list == listsByName.end()) {
        if (!load) throw RuleMissingFromListTable();
        load.Skipped(fields, SkipReason::kMissingList, 7);
        listMissing = true;
        continue;
      }
      definition.list = list->second;
    }
    if (listMissing) continue;
    if (load) load.Taken(fields);
    if (last == nullptr || !SameCode(fields[0], lastId)) {
      lastId.assign(fields[0]);
      last = &table[lastId];
      if (named.emplace(lastId, last).second) last->clear();
    }
    last->push_back(std::move(definition));
  }
  if (load) load.Ended(reader, count);
  if (listMissing) throw RuleMissingFromListTable();
  return true;
}

}  // namespace

bool LoadRuleDefinitions(const std::string& path, std::string_view key,
                         const NamedLists& lists, Rules& table, RuleIds* ids,
                         LoadReporter* reporter) {
  // A reload mostly names the rules it named before: they keep their nodes
  // and their rows' room, and only those the file no longer names are
  // dropped, without a pass over every rule when there are none.
  RuleIds own;
  RuleIds& named = ids != nullptr ? *ids : own;
  named.clear();
  auto dropUnnamed = [&table, &named] {
    if (table.size() == named.size()) return;
    for (auto it = table.begin(); it != table.end();) {
      it = named.count(it->first) == 0 ? table.erase(it) : std::next(it);
    }
  };
  bool opened = false;
  try {
    opened = ReadRuleDefinitions(path, key, lists, table, named, reporter);
  } catch (...) {
    dropUnnamed();
    throw;
  }
  dropUnnamed();
  return opened;
}

}  // namespace orvane
