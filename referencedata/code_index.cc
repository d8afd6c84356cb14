#include "referencedata/code_index.h"

#include <algorithm>

#include "referencedata/reference_data.h"

namespace orvane {
namespace {

std::size_t CountEntries(const NamedLists& lists) {
  std::size_t count = 0;
  for (const auto& named : lists) count += named.second.size();
  return count;
}

}  // namespace

void CodeIndex::Build(const ReferenceData& data) {
  Clear();
  // Codes are counted first and their entries laid out in one array, so
  // that no code grows a list of its own.
  const std::size_t total = CountEntries(data.lists);
  codes.reserve(total);
  for (const auto& named : data.lists) {
    for (const auto& member : named.second) {
      ++codes[member.first].lists.count;
    }
  }
  entries.resize(total);
  CodeMemberships::Entry* next = entries.data();
  for (auto& [code, memberships] : codes) {
    memberships.lists.first = next;
    next += memberships.lists.count;
    // Counted again as the entries are filled in.
    memberships.lists.count = 0;
  }
  // "Site" counts only beside "Approach", as the evaluator takes them.
  std::vector<const NamedList*> approachSite;
  auto approach = data.lists.find("Approach");
  if (approach != data.lists.end()) {
    approachSite.push_back(&approach->second);
    auto site = data.lists.find("Site");
    if (site != data.lists.end()) approachSite.push_back(&site->second);
  }
  for (const auto& [name, list] : data.lists) {
    auto numbered = data.listSlots.find(&list);
    const int32_t slot =
        numbered == data.listSlots.end() ? -1 : numbered->second;
    const bool isApproachOrSite =
        std::find(approachSite.begin(), approachSite.end(), &list) !=
        approachSite.end();
    for (const auto& [code, number] : list) {
      CodeMemberships& memberships = codes.find(code)->second;
      const std::size_t at =
          static_cast<std::size_t>(memberships.lists.first - entries.data()) +
          memberships.lists.count++;
      entries[at] = CodeMemberships::Entry{&list, number, slot};
      if (isApproachOrSite) memberships.approachOrSite = true;
    }
  }
  built = true;
  listCount = data.lists.size();
}

void CodeIndex::Clear() {
  codes.clear();
  entries.clear();
  built = false;
  listCount = 0;
}

bool CodeIndex::Describes(const ReferenceData& data) const {
  return built && listCount == data.lists.size() &&
         entries.size() == CountEntries(data.lists);
}

}  // namespace orvane
