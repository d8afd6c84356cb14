#include "records/field_catalogue.h"

#include <boost/functional/hash.hpp>
#include <boost/unordered_map.hpp>

namespace orvane {
namespace {

struct ViewHash {
  std::size_t operator()(std::string_view text) const {
    return boost::hash_range(text.begin(), text.end());
  }
};

struct ViewEqual {
  bool operator()(std::string_view lhs, const std::string& rhs) const {
    return lhs == rhs;
  }
};

using KindTable = boost::unordered_map<std::string, FieldKind>;
using AttributeTable = boost::unordered_map<std::string, FieldAttributes>;

struct Field {
  const char* name;
  FieldKind kind;
  FieldAttributes attributes;
};

const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      {"ServiceLine", FieldKind::Multi, {}},
      {"DominantServiceLine", FieldKind::Single, {}},
      {"DominantNpoc", FieldKind::Single, {}},
      {"DGVP", FieldKind::Single, {}},
      {"Loopback1", FieldKind::Single, {}},
      {"Loopback2", FieldKind::Single, {}},
      {"Loopback3", FieldKind::Single, {}},
      {"Id", FieldKind::Single, {}},
      {"Age",
       FieldKind::Single,
       {{"required", "true"}, {"persistOnCopy", "true"}, {"default", "25"}}},
      {"SEX",
       FieldKind::Single,
       {{"required", "true"}, {"persistOnCopy", "true"}, {"default", "1"}}},
      {"CLASSPAT",
       FieldKind::Single,
       {{"required", "true"}, {"default", "1"}, {"persistOnCopy", "true"}}},
      {"ADMIMETH",
       FieldKind::Single,
       {{"required", "true"}, {"default", "11"}, {"persistOnCopy", "true"}}},
      {"MAINSPEF",
       FieldKind::Single,
       {{"required", "true"}, {"default", "300"}, {"persistOnCopy", "true"}}},
      {"TRETSPEF",
       FieldKind::Single,
       {{"required", "true"}, {"default", "300"}, {"persistOnCopy", "true"}}},
      {"Diagnosis",
       FieldKind::Multi,
       {{"uppercase", "true"},
        {"persistOnCopy", "true"},
        {"persistOnCopyLimit", "1"},
        {"required", "true"},
        {"requiredLimit", "1"}}},
      {"Procedure", FieldKind::Multi, {{"uppercase", "true"}}},
      {"PROCODET",
       FieldKind::Single,
       {{"required", "true"}, {"default", "XXX"}, {"persistOnCopy", "true"}}},
      {"PURCODE",
       FieldKind::Single,
       {{"default", "XXX"}, {"persistOnCopy", "true"}}},
      {"CSNum", FieldKind::Single, {}},
      {"WardSec", FieldKind::Multi, {}},
      {"ATTENDED", FieldKind::Single, {{"required", "true"}, {"default", "5"}}},
      {"REFSOURC",
       FieldKind::Single,
       {{"required", "true"}, {"default", "05"}}},
  };
  return fields;
}

KindTable BuildKinds() {
  KindTable table;
  for (const Field& field : Fields()) table.emplace(field.name, field.kind);
  return table;
}

AttributeTable BuildAttributes() {
  AttributeTable table;
  for (const Field& field : Fields()) {
    if (!field.attributes.empty()) table.emplace(field.name, field.attributes);
  }
  return table;
}

std::vector<std::string> BuildNames() {
  std::vector<std::string> names;
  for (const Field& field : Fields()) names.emplace_back(field.name);
  return names;
}

// Built during library initialisation, before any export can be called.
const KindTable kKinds = BuildKinds();
const AttributeTable kAttributes = BuildAttributes();
const std::vector<std::string> kNames = BuildNames();

}  // namespace

FieldKind FieldCatalogue::KindOf(std::string_view name) {
  auto it = kKinds.find(name, ViewHash(), ViewEqual());
  return it == kKinds.end() ? FieldKind::Unknown : it->second;
}

const FieldAttributes* FieldCatalogue::AttributesOf(std::string_view name) {
  auto it = kAttributes.find(name, ViewHash(), ViewEqual());
  return it == kAttributes.end() ? nullptr : &it->second;
}

const std::vector<std::string>& FieldCatalogue::Names() { return kNames; }

}  // namespace orvane
