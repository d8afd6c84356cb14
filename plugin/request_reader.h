#ifndef ORVANE_PLUGIN_REQUEST_READER_H_
#define ORVANE_PLUGIN_REQUEST_READER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/name_index.h"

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

  // From the names `data`'s rows read, as its Load() numbered them.
  void Build(const ReferenceData& data);
  // Every name readable again.
  void Clear();

  bool Contains(std::string_view name) const {
    return all || names.Find(name) != NameIndex::kAbsent;
  }

 private:
  bool all = true;
  NameIndex names;
};

// What a request asks for besides its spell.
struct GroupingRequest {
  std::string group;
  // The texts of the extra item lists, in order; absent when the request
  // has no such array.
  std::optional<std::vector<std::string>> extraSpellItems;
  std::optional<std::vector<std::string>> extraEpisodeItems;
};

// Reads the request text (JSON, up to its NUL) into `request` and `spell`.
// Text members become single-valued items, arrays multi-valued ones (their
// text elements, in order), members whose names begin with "Episodes" the
// spell's episodes. False, for an answer of "{}", when the text is not JSON
// or not a grouping request: no "Group", or a shape the grouping cannot
// read (root not an object, "Group" not a text, "Spell" missing or not an
// object, episodes not an array of objects). Items whose names `readable`
// does not contain are not stored (with no `readable`, all are). A text of
// more than 2^32 - 1 bytes is not read (false): the JSON library cannot
// tell the length of a text that long.
bool ReadRequest(const char* text, GroupingRequest& request, Spell& spell,
                 const ReadableItemNames* readable = nullptr);

// The same, read by the JSON library's parser alone. ReadRequest gives
// way to it for whatever its own quicker reading leaves aside; the tests
// and the request fuzzer hold the two to the same results.
bool ReadRequestPlainly(const char* text, GroupingRequest& request,
                        Spell& spell,
                        const ReadableItemNames* readable = nullptr);

}  // namespace orvane

#endif  // ORVANE_PLUGIN_REQUEST_READER_H_
