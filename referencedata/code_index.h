#ifndef ORVANE_REFERENCEDATA_CODE_INDEX_H_
#define ORVANE_REFERENCEDATA_CODE_INDEX_H_

#include <cstdint>
#include <string>
#include <vector>

#include <boost/unordered_map.hpp>

#include "referencedata/reference_tables.h"

namespace orvane {

class ReferenceData;

// Every named list a code is in, with its number there, so that one look-up
// of a code answers its membership of any list.
struct CodeMemberships {
  struct Entry {
    const NamedList* list;
    int32_t number;
    // The list's number in ReferenceData::listSlots, or -1.
    int32_t listSlot;
  };
  // A code's entries, which live in its CodeIndex.
  struct Entries {
    const Entry* begin() const { return first; }
    const Entry* end() const { return first + count; }
    const Entry* first = nullptr;
    uint32_t count = 0;
  };
  Entries lists;
  // In "Approach" or "Site".
  bool approachOrSite = false;
};

// The codes of every named list of one load, each with all its memberships.
// Built once per load and read by the rule evaluators of both modes; its
// pointers are valid until the next Build() or Clear().
class CodeIndex {
 public:
  CodeIndex() = default;
  // The entries point into the index itself.
  CodeIndex(const CodeIndex&) = delete;
  CodeIndex& operator=(const CodeIndex&) = delete;

  // Indexes data.lists, numbering lists as data.listSlots does.
  void Build(const ReferenceData& data);
  void Clear();

  // The memberships of `code`, or null when it is in no list.
  const CodeMemberships* Find(const std::string& code) const {
    auto it = codes.find(code);
    return it == codes.end() ? nullptr : &it->second;
  }

  // Whether the index was built from lists of the shape `data` has now: the
  // same number of lists and of codes in them.
  bool Describes(const ReferenceData& data) const;

 private:
  boost::unordered_map<std::string, CodeMemberships> codes;
  // Every code's entries, one code after another.
  std::vector<CodeMemberships::Entry> entries;
  bool built = false;
  std::size_t listCount = 0;
};

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_CODE_INDEX_H_
