/*
 * Turns what the two mode processors state about themselves into one table, then inverts it twice,
 * from needs per mode to modes per list name. Both inversions walk NeedsOfModes() and merge
 * through ListIn, so names stand in order of first mention. Each table is built on the first call
 * and kept from then on.
 */
#include "tools/refdata/mode_needs.h"

#include <algorithm>
#include <string_view>

#include "modes/apc_processor.h"
#include "modes/nac_processor.h"

namespace orvane::cli {
namespace {

// The list named `name` among `all`, added when new.
RequiredList& ListIn(std::vector<RequiredList>& all, const char* name,
                     const char* field) {
  // Compared as text, since equal names from two modes may be different pointers. A match keeps
  // the field it was first added with.
  auto it = std::find_if(all.begin(), all.end(), [name](const auto& list) {
    return std::string_view(list.name) == name;
  });
  return it != all.end() ? *it
                         : all.emplace_back(RequiredList{name, field, {}});
}

}  // namespace

const std::vector<ModeNeeds>& NeedsOfModes() {
  static const std::vector<ModeNeeds> modes = {
      {ApcProcessor::kName, ApcProcessor::ValidatedFields(),
       ApcProcessor::NeededLists()},
      {NacProcessor::kName, NacProcessor::ValidatedFields(),
       NacProcessor::NeededLists()}};
  return modes;
}

const std::vector<RequiredList>& RequiredLists() {
  static const std::vector<RequiredList> lists = [] {
    std::vector<RequiredList> all;
    for (const ModeNeeds& needs : NeedsOfModes()) {
      for (const char* name : needs.lists) {
        ListIn(all, name, nullptr).modes.push_back(needs.mode);
      }
    }
    return all;
  }();
  return lists;
}

const std::vector<RequiredList>& CheckedFields() {
  static const std::vector<RequiredList> fields = [] {
    std::vector<RequiredList> all;
    for (const ModeNeeds& needs : NeedsOfModes()) {
      for (const ValidatedField& field : needs.fields) {
        ListIn(all, field.list, field.field).modes.push_back(needs.mode);
      }
    }
    return all;
  }();
  return fields;
}

}  // namespace orvane::cli
