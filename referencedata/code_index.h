#ifndef ORVANE_REFERENCEDATA_CODE_INDEX_H_
#define ORVANE_REFERENCEDATA_CODE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "referencedata/code_hash.h"
#include "referencedata/reference_tables.h"

namespace orvane {

class ReferenceData;

// Every named list a code is in, with its number there, and the validation
// lists it is in, so that one look-up of a code answers its membership of
// any list.
struct CodeMemberships {
  struct Entry {
    const NamedList* list;
    int32_t number;
    // The list's number in ReferenceData::listSlots(), or -1.
    int32_t listSlot;
  };
  // A code's entries, which live in its CodeIndex.
  struct Entries {
    const Entry* begin() const { return first; }
    const Entry* end() const { return first + count; }
    const Entry* first = nullptr;
    uint32_t count = 0;
  };
  Entries lists() const { return Entries{firstEntry, entryCount}; }

  // Sets in `bits` (a bit per list number) the bit of every list number
  // below `listSlots` that the code's lists have.
  void MarkListSlots(uint64_t* bits, std::size_t listSlots) const {
    for (const Entry& entry : lists()) {
      if (entry.listSlot >= 0 &&
          static_cast<std::size_t>(entry.listSlot) < listSlots) {
        const auto bit = static_cast<std::size_t>(entry.listSlot);
        bits[bit / 64] |= uint64_t{1} << (bit % 64);
      }
    }
  }

  // Packed with the code into half a cache line.
  const Entry* firstEntry = nullptr;
  uint32_t entryCount : 31;
  // In "Approach" or "Site".
  uint32_t approachOrSite : 1;
  // One bit per validation list number (CodeIndex::ValidationBit).
  uint32_t validationLists = 0;

  CodeMemberships() : entryCount(0), approachOrSite(0) {}
};

// The codes of every named list and validation list of one load, each with
// all its memberships. Built once per load and read by both modes: the
// validator, the rule evaluators and the procedure hierarchy all look a
// code up here, in one flat table where a code is usually one cache line
// away, rather than each in a table of its own. Its pointers are valid
// until the next Build() or Clear().
class CodeIndex {
 public:
  // Validation lists past this many have no bit; their codes are checked
  // against the list itself.
  static constexpr std::size_t kValidationBits = 32;

  CodeIndex() = default;
  // The entries point into the index itself.
  CodeIndex(const CodeIndex&) = delete;
  CodeIndex& operator=(const CodeIndex&) = delete;

  // Indexes data.lists() (numbering them as data.listSlots() does) and
  // data.validationLists().
  void Build(const ReferenceData& data);
  void Clear();

  // The memberships of `code` (compared byte for byte), or null when it is
  // in no list.
  const CodeMemberships* Find(std::string_view code) const {
    if (slots.empty()) return nullptr;
    const Key key = KeyOf(code);
    const auto tag = static_cast<uint32_t>(key.hash >> 32);
    for (std::size_t at = key.hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots[at];
      if (slot.length == kEmpty) return nullptr;
      if (Holds(slot, tag, code, key.word)) return &slot.memberships;
    }
  }

  // Starts fetching the slot where Find(code) begins, so that the look-ups
  // of a record's codes, each likely a cache miss, overlap.
  void Prefetch(std::string_view code) const {
    if (!slots.empty()) __builtin_prefetch(&slots[KeyOf(code).hash & mask]);
  }

  // The bit of the validation list `list` in validationLists, or -1.
  int32_t ValidationBit(const ValidationList* list) const;

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr std::size_t kInlineKey = 8;

  // Half a cache line each, so that a look-up touches one line and the
  // table takes half the memory of whole-line slots.
  struct alignas(32) Slot {
    // The high half of the code's hash; the low half placed the slot.
    uint32_t tag = 0;
    uint32_t length = kEmpty;
    union {
      // PackShortCode() of a code of at most kInlineKey bytes.
      uint64_t word;
      // Into `longKeys` when the code is longer.
      uint32_t offset;
    };
    CodeMemberships memberships;

    Slot() : word(0) {}
  };
  static_assert(sizeof(Slot) == 32, "a slot is half a cache line");

  // A code's PackShortCode() word (0 when it is longer than kInlineKey)
  // and its HashCode(), made from the word when there is one.
  struct Key {
    uint64_t word;
    uint64_t hash;
  };
  static Key KeyOf(std::string_view code) {
    if (code.size() > kInlineKey) return Key{0, HashCode(code)};
    const uint64_t word = PackShortCode(code.data(), code.size());
    return Key{word, HashShortCode(code.size(), word)};
  }
  // Whether the occupied `slot` holds `code`, whose hash has `tag` for its
  // high half and whose word is `word`.
  bool Holds(const Slot& slot, uint32_t tag, std::string_view code,
             uint64_t word) const {
    if (slot.tag != tag || slot.length != code.size()) return false;
    if (code.size() <= kInlineKey) return slot.word == word;
    return std::memcmp(longKeys.data() + slot.offset, code.data(),
                       code.size()) == 0;
  }
  // The slot of `code`, whose hash is `hash`, added when new; slots move
  // when the table grows.
  std::size_t Insert(std::string_view code, uint64_t hash);
  void Grow();

  // The steps of Build(): a table with room for `expected` codes; every
  // code of every list into `pending`; each into its slot; the entries of
  // each code laid out together.
  void MakeRoom(std::size_t expected);
  void GatherCodes(const ReferenceData& data, std::size_t total);
  void InsertCodes();
  void LayOutEntries(std::size_t total);
  // How many codes ahead of its turn a code's slot is fetched.
  static constexpr std::size_t kAhead = 8;

  // A code of some list on its way into the table, with its hash and slot.
  struct Pending {
    const std::string* code;
    uint64_t hash;
    std::size_t slot;
    // Without a list: a validation code, whose bit `number` holds.
    CodeMemberships::Entry entry;
    bool approachOrSite;
  };

  std::vector<Slot> slots;
  std::size_t mask = 0;
  std::size_t used = 0;
  std::vector<char> longKeys;
  // Every code's entries, one code after another.
  std::vector<CodeMemberships::Entry> entries;
  std::vector<const ValidationList*> validationLists;
  // Build()'s codes on their way in, kept from build to build for its room:
  // every code of every list, megabytes that fresh pages would cost again.
  std::vector<Pending> pending;
};

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_CODE_INDEX_H_
