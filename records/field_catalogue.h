#ifndef ORVANE_RECORDS_FIELD_CATALOGUE_H_
#define ORVANE_RECORDS_FIELD_CATALOGUE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// The value shape of a field.
enum class FieldKind : int32_t { Unknown = 0, Single = 1, Multi = 2 };

using FieldAttributes = std::vector<std::pair<std::string, std::string>>;

// The item that carries the earlier coding of a multi-valued item, which
// the all-of rule type also reads: the item's name with "Old" after it
// ("Procedure" and "ProcedureOld").
inline std::string EarlierCodingOf(std::string_view item) {
  std::string name;
  name.reserve(item.size() + 3);
  name.append(item).append("Old");
  return name;
}

// The fixed knowledge of field names, built when the library is loaded and
// read-only afterwards, so it may be read from any thread.
class FieldCatalogue {
 public:
  // Unknown for names outside the catalogue (compared exactly).
  static FieldKind KindOf(std::string_view name);
  // The field's attributes in publishing order, or null when it has none.
  static const FieldAttributes* AttributesOf(std::string_view name);
  // Every field name of the catalogue, in its order.
  static const std::vector<std::string>& Names();
};

}  // namespace orvane

#endif  // ORVANE_RECORDS_FIELD_CATALOGUE_H_
