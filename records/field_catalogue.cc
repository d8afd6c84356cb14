/*
 * Answers questions about field names from a fixed list of rows. While the library loads, the rows
 * are copied into parallel vectors whose positions are the numbers a name index gives out;
 * afterwards a lookup turns the name into its number and reads the kind or attributes at that
 * position. Names() hands out the same order, so moving a row changes what callers see.
 */
#include "records/field_catalogue.h"

#include "records/name_index.h"

namespace orvane {
namespace {

struct Field {
  const char* name;
  FieldKind kind;
  // Pairs in the order written, which callers receive unchanged: Age has persistOnCopy before
  // default, CLASSPAT the other way round.
  FieldAttributes attributes;
};

const std::vector<Field>& Fields() {
  // A local static is built on first call, so the rows are ready when the constructor of kTables
  // asks for them during initialisation.
  static const std::vector<Field> fields = {
      {"ServiceLine", FieldKind::Multi, {}},
      {"DominantServiceLine", FieldKind::Single, {}},
      {"DominantNpoc", FieldKind::Single, {}},
      // The dominant grouping procedure, set by the mode from "ProcHier".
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

// The catalogue's names with their kinds and attributes, by name number.
struct Tables {
  Tables() {
    for (const Field& field : Fields()) {
      const auto number = static_cast<std::size_t>(index.Add(field.name));
      // Only a number equal to the count so far adds a row, and it extends all three vectors
      // together, so one number fits each of them. A repeated name that gets its earlier number
      // back is skipped, and its first row decides.
      if (number == names.size()) {
        names.emplace_back(field.name);
        kinds.push_back(field.kind);
        attributes.push_back(field.attributes);
      }
    }
  }
  NameIndex index;
  std::vector<std::string> names;
  std::vector<FieldKind> kinds;
  std::vector<FieldAttributes> attributes;
};

// Built during library initialisation, before any export can be called.
const Tables kTables;

}  // namespace

FieldKind FieldCatalogue::KindOf(std::string_view name) {
  const int32_t number = kTables.index.Find(name);
  return number == NameIndex::kAbsent
             ? FieldKind::Unknown
             : kTables.kinds[static_cast<std::size_t>(number)];
}

const FieldAttributes* FieldCatalogue::AttributesOf(std::string_view name) {
  const int32_t number = kTables.index.Find(name);
  if (number == NameIndex::kAbsent) return nullptr;
  const FieldAttributes& attributes =
      kTables.attributes[static_cast<std::size_t>(number)];
  // Null covers both an unknown name and a known field without attributes, such as Id; KindOf
  // tells them apart. Otherwise the pointer leads into kTables, whose vectors no longer change, so
  // it stays good after the call.
  return attributes.empty() ? nullptr : &attributes;
}

const std::vector<std::string>& FieldCatalogue::Names() {
  return kTables.names;
}

}  // namespace orvane
