#ifndef ORVANE_REFERENCEDATA_REFERENCE_TABLES_H_
#define ORVANE_REFERENCEDATA_REFERENCE_TABLES_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/unordered_map.hpp>

#include "referencedata/code_table.h"

namespace orvane {

// The valid codes of one validation list.
using ValidationList = CodeSet;
using ValidationLists = boost::unordered_map<std::string, ValidationList>;

// Code to its signed number; -1 where the file gave none.
using NamedList = CodeMap<int32_t>;
using NamedLists = boost::unordered_map<std::string, NamedList>;

// The ten kinds of rule row, valued by their position in the file's naming.
enum class RuleType : int32_t {
  DataItemInList = 0,
  NestedDataItemInList = 1,
  DGVPInList = 2,
  NestedDGVPInList = 3,
  True = 4,
  SumListValues = 5,
  SumDistinctValues = 6,
  RelDataItemInList = 7,
  AllDataItemInList = 8,
  NextDataItemInList = 9,
};

// One row of a rule.
struct RuleDefinition {
  RuleType type = RuleType::True;
  std::string dataItem;
  // Points into ReferenceData::lists; valid until the next Load(). Null when
  // the row names no list.
  const NamedList* list = nullptr;
  int32_t firstPosition = 1;
  int32_t lastPosition = 1;
  int16_t threshold = 0;
  // A dense number for `dataItem` among the names the loaded rows read, so
  // that evaluation finds a row's item without comparing names. Set by
  // ReferenceData::Load(); -1 until then.
  int32_t itemSlot = -1;
  // The dense number of `list` in ReferenceData::listSlots(); -1 without a
  // list, and until Load() numbers it.
  int32_t listSlot = -1;
};

// The threshold a rule definition's column holding `number` gives: its low
// 16 bits, read as a signed number.
inline int16_t ThresholdOf(int32_t number) {
  return static_cast<int16_t>(
      static_cast<uint16_t>(static_cast<uint32_t>(number) & 0xFFFFu));
}

// The rows of one rule id, in file order.
using Rule = std::vector<RuleDefinition>;
using Rules = boost::unordered_map<std::string, Rule>;
// Rule ids to their rules in `Rules`, in one flat table: a load finds a rule
// by id tens of thousands of times, and the map's nodes are scattered.
using RuleIds = CodeMap<const Rule*>;

struct ServiceLineEntry {
  std::string serviceLine;
  std::string auxiliary;
  // Points into ReferenceData::rules; valid until the next Load().
  const Rule* rule = nullptr;
};

// Consecutive rows of one trigger key that share a gate.
struct ServiceLineGroup {
  // Points into ReferenceData::rules; valid until the next Load().
  const Rule* gate = nullptr;
  std::vector<ServiceLineEntry> entries;
};

// Trigger keys in ascending unsigned byte order (std::string compares its
// characters as unsigned char).
using TriggerKeyMap = std::map<std::string, std::vector<ServiceLineGroup>>;
using TriggerTypeMap = boost::unordered_map<std::string, TriggerKeyMap>;
using ServiceLineRules = boost::unordered_map<std::string, TriggerTypeMap>;

// Service line to a programme of care, or to an output code. Every
// service line an episode gets is looked up here, several times.
using ServiceLineMap = CodeMap<std::string>;

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_REFERENCE_TABLES_H_
