#ifndef ORVANE_PLUGIN_REQUEST_READER_H_
#define ORVANE_PLUGIN_REQUEST_READER_H_

#include <string_view>

#include <rapidjson/document.h>

namespace orvane {

struct Spell;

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
// array of objects).
bool ReadRequest(const rapidjson::Document& document, GroupingRequest& request,
                 Spell& spell);

}  // namespace orvane

#endif  // ORVANE_PLUGIN_REQUEST_READER_H_
