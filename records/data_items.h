#ifndef ORVANE_RECORDS_DATA_ITEMS_H_
#define ORVANE_RECORDS_DATA_ITEMS_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The data items of one record: single-valued texts and multi-valued lists,
// each keyed by field name compared byte for byte. The same name may live in
// both maps independently. Copyable by value.
class DataItems {
 public:
  using SingleMap = std::map<std::string, std::string, std::less<>>;
  using MultiMap = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The text of a single-valued item, or null when absent.
  const std::string* FindSingle(std::string_view name) const {
    auto it = single.find(name);
    return it == single.end() ? nullptr : &it->second;
  }

  // The list of a multi-valued item, or null when absent.
  const std::vector<std::string>* FindMulti(std::string_view name) const {
    auto it = multi.find(name);
    return it == multi.end() ? nullptr : &it->second;
  }

  // The item, inserted with an empty text (list) when absent; the inserted
  // entry stays.
  std::string& SingleFor(std::string_view name) {
    auto it = single.lower_bound(name);
    if (it == single.end() || it->first != name) {
      it = single.emplace_hint(it, std::string(name), std::string());
    }
    return it->second;
  }
  std::vector<std::string>& MultiFor(std::string_view name) {
    auto it = multi.lower_bound(name);
    if (it == multi.end() || it->first != name) {
      it =
          multi.emplace_hint(it, std::string(name), std::vector<std::string>());
    }
    return it->second;
  }

  // Inserts the item only when the name is absent; an existing text stays.
  void AddSingleIfAbsent(std::string_view name, std::string_view text) {
    auto it = single.lower_bound(name);
    if (it == single.end() || it->first != name) {
      single.emplace_hint(it, std::string(name), std::string(text));
    }
  }

  SingleMap single;
  MultiMap multi;
};

}  // namespace orvane

#endif  // ORVANE_RECORDS_DATA_ITEMS_H_
