#ifndef ORVANE_PLUGIN_REQUEST_READER_H_
#define ORVANE_PLUGIN_REQUEST_READER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/unordered_set.hpp>
#include <rapidjson/document.h>

namespace orvane {

class ReferenceData;
struct Spell;

// The item names that grouping can read under one load of reference data:
// the catalogue's fields, the names rule rows read (with the "Old" coding of
// those that look at it) and the few names the modes read besides. A host
// sends dozens of administrative fields per episode that nothing looks at;
// storing them would cost more than grouping the episode.
class ReadableItemNames {
 public:
  // Until Build(), every name is readable.
  ReadableItemNames() = default;

  void Build(const ReferenceData& data);
  // Every name readable again.
  void Clear();

  bool Contains(std::string_view name) const {
    if (all) return true;
    // Most names sent are not readable, and most of those are told apart
    // by their length and end letters alone.
    const std::size_t bit = Sketch(name);
    if (((sketch[bit / 64] >> (bit % 64)) & 1u) == 0) return false;
    return names.find(name, ViewHash(), ViewEqual()) != names.end();
  }

 private:
  struct ViewHash {
    std::size_t operator()(std::string_view text) const;
  };
  struct ViewEqual {
    bool operator()(std::string_view lhs, const std::string& rhs) const {
      return lhs == rhs;
    }
  };
  static constexpr std::size_t kSketchBits = 4096;
  static std::size_t Sketch(std::string_view name) {
    if (name.empty()) return 0;
    return (name.size() * 131 + static_cast<unsigned char>(name.front()) * 31 +
            static_cast<unsigned char>(name.back())) %
           kSketchBits;
  }
  void Add(std::string_view name);

  bool all = true;
  uint64_t sketch[kSketchBits / 64] = {};
  boost::unordered_set<std::string> names;
};

// What a request document asks for besides its spell. The pointers point into
// the document.
struct GroupingRequest {
  std::string_view group;
  // Arrays, or null when the request has none (or something else).
  const rapidjson::Value* extraSpellItems = nullptr;
  const rapidjson::Value* extraEpisodeItems = nullptr;
};

// Reads a parsed request document into `request` and `spell`. Text members
// become single-valued items, arrays multi-valued ones (their text elements,
// in order), members whose names begin with "Episodes" the spell's episodes.
// False, for an answer of "{}", when the document is not a grouping request:
// no "Group", or a shape the grouping cannot read (root not an object,
// "Group" not a text, "Spell" missing or not an object, episodes not an
// array of objects). Items whose names `readable` does not contain are not
// stored (with no `readable`, all are).
bool ReadRequest(const rapidjson::Document& document, GroupingRequest& request,
                 Spell& spell, const ReadableItemNames* readable = nullptr);

}  // namespace orvane

#endif  // ORVANE_PLUGIN_REQUEST_READER_H_
