#include "referencedata/code_index.h"

#include <algorithm>

#include "referencedata/reference_data.h"
#include "referencedata/reference_files.h"

namespace orvane {
namespace {

std::size_t CountEntries(const NamedLists& lists) {
  std::size_t count = 0;
  for (const auto& named : lists) count += named.second.size();
  return count;
}

std::size_t CountCodes(const ValidationLists& lists) {
  std::size_t count = 0;
  for (const auto& named : lists) count += named.second.size();
  return count;
}

}  // namespace

void CodeIndex::Grow() {
  std::vector<Slot> old(slots.size() * 2);
  old.swap(slots);
  mask = slots.size() - 1;
  for (Slot& slot : old) {
    if (slot.length == kEmpty) continue;
    const uint64_t hash =
        slot.length <= kInlineKey
            ? HashShortCode(slot.length, slot.word)
            : HashCode(
                  std::string_view(longKeys.data() + slot.offset, slot.length));
    std::size_t at = hash & mask;
    while (slots[at].length != kEmpty) at = (at + 1) & mask;
    slots[at] = slot;
  }
}

std::size_t CodeIndex::Insert(std::string_view code, uint64_t hash) {
  const auto tag = static_cast<uint32_t>(hash >> 32);
  const uint64_t word =
      code.size() <= kInlineKey ? PackShortCode(code.data(), code.size()) : 0;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = slots[at];
    if (slot.length == kEmpty) {
      // At most 70 % full. The entries are laid out only once every code
      // is in, so slots may still move.
      if (10 * (used + 1) > 7 * slots.size()) {
        Grow();
        return Insert(code, hash);
      }
      ++used;
      slot.tag = tag;
      slot.length = static_cast<uint32_t>(code.size());
      if (code.size() <= kInlineKey) {
        slot.word = word;
      } else {
        slot.offset = static_cast<uint32_t>(longKeys.size());
        longKeys.insert(longKeys.end(), code.begin(), code.end());
      }
      return at;
    }
    if (Holds(slot, tag, code, word)) return at;
  }
}

void CodeIndex::Build(const ReferenceData& data) {
  Clear();
  const std::size_t total = CountEntries(data.lists());
  MakeRoom(std::max(total, CountCodes(data.validationLists())));
  // Every code of every list is gathered first, with its hash, so that its
  // slot can be fetched a few codes ahead of its insertion: the table is
  // larger than the second-level cache and the codes come in no order of
  // it. The entries are then laid out in one array, each code's together,
  // so that no code grows a list of its own.
  GatherCodes(data, total);
  InsertCodes();
  LayOutEntries(total);
}

void CodeIndex::MakeRoom(std::size_t expected) {
  // Most codes are in a validation list and in several named lists, so the
  // larger count overstates the distinct codes: the table starts with room
  // for it at seven eighths full, and grows if the codes turn out more.
  std::size_t capacity = 16;
  while (7 * capacity < 8 * expected) capacity *= 2;
  slots.assign(capacity, Slot());
  mask = capacity - 1;
}

void CodeIndex::GatherCodes(const ReferenceData& data, std::size_t total) {
  // "Site" counts only beside "Approach", as the evaluator takes them.
  std::vector<const NamedList*> approachSite;
  const NamedLists& lists = data.lists();
  auto approach = lists.find(kApproachList);
  if (approach != lists.end()) {
    approachSite.push_back(&approach->second);
    auto site = lists.find(kSiteList);
    if (site != lists.end()) approachSite.push_back(&site->second);
  }
  pending.clear();
  pending.reserve(total + CountCodes(data.validationLists()));
  for (const auto& [name, list] : data.validationLists()) {
    const std::size_t bit = validationLists.size();
    validationLists.push_back(&list);
    if (bit >= kValidationBits) continue;
    for (const std::string& code : list) {
      pending.push_back(Pending{&code,
                                KeyOf(code).hash,
                                0,
                                {nullptr, static_cast<int32_t>(bit), -1},
                                false});
    }
  }
  const auto& listSlots = data.listSlots();
  for (const auto& [name, list] : lists) {
    auto numbered = listSlots.find(&list);
    const int32_t listSlot =
        numbered == listSlots.end() ? -1 : numbered->second;
    const bool isApproachOrSite =
        std::find(approachSite.begin(), approachSite.end(), &list) !=
        approachSite.end();
    for (const auto& [code, number] : list) {
      pending.push_back(Pending{&code,
                                KeyOf(code).hash,
                                0,
                                {&list, number, listSlot},
                                isApproachOrSite});
    }
  }
}

void CodeIndex::InsertCodes() {
  const std::size_t capacityBefore = slots.size();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (i + kAhead < pending.size()) {
      __builtin_prefetch(&slots[pending[i + kAhead].hash & mask]);
    }
    Pending& item = pending[i];
    item.slot = Insert(*item.code, item.hash);
    CodeMemberships& memberships = slots[item.slot].memberships;
    if (item.entry.list == nullptr) {
      memberships.validationLists |= uint32_t{1} << item.entry.number;
      continue;
    }
    ++memberships.entryCount;
    if (item.approachOrSite) memberships.approachOrSite = 1;
  }
  if (slots.size() != capacityBefore) {
    // The table grew on the way: the slots of the earlier codes moved.
    // Every code is in, so finding them moves nothing.
    for (Pending& item : pending) item.slot = Insert(*item.code, item.hash);
  }
}

void CodeIndex::LayOutEntries(std::size_t total) {
  entries.resize(total);
  CodeMemberships::Entry* next = entries.data();
  for (Slot& slot : slots) {
    if (slot.length == kEmpty) continue;
    slot.memberships.firstEntry = next;
    next += slot.memberships.entryCount;
    // Counted again as the entries are filled in.
    slot.memberships.entryCount = 0;
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (i + kAhead < pending.size()) {
      __builtin_prefetch(&slots[pending[i + kAhead].slot]);
    }
    const Pending& item = pending[i];
    if (item.entry.list == nullptr) continue;
    CodeMemberships& memberships = slots[item.slot].memberships;
    const std::size_t at =
        static_cast<std::size_t>(memberships.firstEntry - entries.data()) +
        memberships.entryCount;
    ++memberships.entryCount;
    entries[at] = item.entry;
  }
}

void CodeIndex::Clear() {
  slots.clear();
  pending.clear();
  used = 0;
  mask = 0;
  longKeys.clear();
  entries.clear();
  validationLists.clear();
}

int32_t CodeIndex::ValidationBit(const ValidationList* list) const {
  auto it = std::find(validationLists.begin(), validationLists.end(), list);
  if (it == validationLists.end()) return -1;
  const auto bit = static_cast<std::size_t>(it - validationLists.begin());
  return bit < kValidationBits ? static_cast<int32_t>(bit) : -1;
}

}  // namespace orvane
