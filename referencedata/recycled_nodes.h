#ifndef ORVANE_REFERENCEDATA_RECYCLED_NODES_H_
#define ORVANE_REFERENCEDATA_RECYCLED_NODES_H_

#include <string>
#include <utility>
#include <vector>

namespace orvane {

// The nodes of the lists a file loaded last time, for the lists it loads
// now. A host prepares again whenever the reference data changes, and
// freeing every code's node only to allocate it again cost a fifth of the
// load.
template <typename List>
class RecycledNodes {
 public:
  // Takes every node of every list of `lists` (a table of lists by name),
  // leaving the lists empty.
  template <typename Lists>
  explicit RecycledNodes(Lists& lists) {
    std::size_t count = 0;
    for (const auto& named : lists) count += named.second.size();
    nodes.reserve(count);
    for (auto& named : lists) {
      List& list = named.second;
      while (!list.empty()) nodes.push_back(list.extract(list.begin()));
    }
  }

  // list[code] = number, in a recycled node when one is left.
  template <typename Number>
  void Set(List& list, const std::string& code, Number number) {
    if (nodes.empty()) {
      list[code] = number;
      return;
    }
    typename List::node_type node = std::move(nodes.back());
    nodes.pop_back();
    node.key() = code;
    node.mapped() = number;
    auto result = list.insert(std::move(node));
    if (!result.inserted) {
      result.position->second = number;
      nodes.push_back(std::move(result.node));
    }
  }

  // list.insert(code), in a recycled node when one is left.
  void Insert(List& list, const std::string& code) {
    if (nodes.empty()) {
      list.insert(code);
      return;
    }
    typename List::node_type node = std::move(nodes.back());
    nodes.pop_back();
    node.value() = code;
    auto result = list.insert(std::move(node));
    if (!result.inserted) nodes.push_back(std::move(result.node));
  }

 private:
  std::vector<typename List::node_type> nodes;
};

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_RECYCLED_NODES_H_
