#ifndef ORVANE_REFERENCEDATA_CODE_TABLE_H_
#define ORVANE_REFERENCEDATA_CODE_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "referencedata/code_hash.h"

namespace orvane {

// The codes of one list in one flat, open-addressed table: a load puts tens
// of thousands of codes into lists, and a table of nodes costs an allocation
// per code, a free per code on the next load and a cache miss for each. A
// cleared table keeps its room, so that a reload of lists of the same size
// allocates nothing. The interface is the part of the standard unordered
// containers that the system uses; iteration order is the table's own.
//
// `Entry` is `const std::string` (a set of codes) or
// `std::pair<const std::string, Value>` (codes with a value).
template <typename Entry>
class CodeTable {
 public:
  using key_type = std::string;
  using value_type = Entry;
  using size_type = std::size_t;

  template <bool kConst>
  class Iterator {
   public:
    using Table = std::conditional_t<kConst, const CodeTable, CodeTable>;
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<kConst, const Entry&, Entry&>;
    using pointer = std::conditional_t<kConst, const Entry*, Entry*>;

    Iterator() = default;
    Iterator(Table* owner, std::size_t slot) : table(owner), at(slot) {}
    // Every iterator converts to a const one.
    operator Iterator<true>() const { return Iterator<true>(table, at); }

    reference operator*() const { return *table->entries[at]; }
    pointer operator->() const { return &*table->entries[at]; }
    Iterator& operator++() {
      at = table->NextUsed(at + 1);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.at == b.at && a.table == b.table;
    }
    friend bool operator!=(const Iterator& a, const Iterator& b) {
      return !(a == b);
    }

   private:
    Table* table = nullptr;
    std::size_t at = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  CodeTable() = default;
  CodeTable(const CodeTable&) = default;
  CodeTable(CodeTable&&) noexcept = default;
  // Entries have const keys and cannot be assigned one by one.
  CodeTable& operator=(const CodeTable& other) {
    if (this != &other) *this = CodeTable(other);
    return *this;
  }
  CodeTable& operator=(CodeTable&&) noexcept = default;
  CodeTable(std::initializer_list<std::remove_const_t<Entry>> list) {
    *this = list;
  }
  CodeTable& operator=(std::initializer_list<std::remove_const_t<Entry>> list) {
    clear();
    for (const auto& entry : list) Add(KeyOf(entry), entry);
    return *this;
  }

  std::size_t size() const { return used; }
  bool empty() const { return used == 0; }

  iterator begin() { return iterator(this, NextUsed(0)); }
  iterator end() { return iterator(this, tags.size()); }
  const_iterator begin() const { return const_iterator(this, NextUsed(0)); }
  const_iterator end() const { return const_iterator(this, tags.size()); }

  iterator find(std::string_view code) {
    return iterator(this, SlotOf(code, HashCode(code)));
  }
  const_iterator find(std::string_view code) const {
    return const_iterator(this, SlotOf(code, HashCode(code)));
  }
  std::size_t count(std::string_view code) const {
    return find(code) == end() ? 0 : 1;
  }

  // Empties the table and keeps its room. The entries stay made until a
  // code takes their slot again: destroying each one now would fetch every
  // entry's line only for the next load to fetch it again.
  void clear() {
    std::fill(tags.begin(), tags.end(), 0);
    used = 0;
  }

  // Room for `count` codes without growing.
  void reserve(std::size_t count) {
    std::size_t capacity = tags.empty() ? kSmallest : tags.size();
    while (!Fits(count, capacity)) capacity *= 2;
    if (capacity != tags.size()) Rehash(capacity);
  }

  // Starts fetching the slot where a code of HashCode() `hash` would go, for
  // a loader to add it a record later: filled from a file, a table larger
  // than the cache misses on nearly every code otherwise.
  void Prefetch(uint64_t hash) const {
    if (tags.empty()) return;
    const std::size_t at = hash & (tags.size() - 1);
    __builtin_prefetch(&tags[at]);
    // An entry may straddle two lines, and adding reads its end (whether
    // it is made) first.
    const char* entry = reinterpret_cast<const char*>(&entries[at]);
    __builtin_prefetch(entry);
    __builtin_prefetch(entry + sizeof(entries[at]) - 1);
  }

  // The same codes, each with an equal entry.
  friend bool operator==(const CodeTable& a, const CodeTable& b) {
    if (a.size() != b.size()) return false;
    for (const Entry& entry : a) {
      auto other = b.find(KeyOf(entry));
      if (other == b.end() || !(*other == entry)) return false;
    }
    return true;
  }
  friend bool operator!=(const CodeTable& a, const CodeTable& b) {
    return !(a == b);
  }

 protected:
  // Adds an entry made from `args` for `code` unless the code is in;
  // either way, the code's entry and whether it was added.
  template <typename... Args>
  std::pair<iterator, bool> Add(std::string_view code, Args&&... args) {
    return AddHashed(code, HashCode(code), std::forward<Args>(args)...);
  }
  // Add() of a code whose HashCode() is `hash`.
  template <typename... Args>
  std::pair<iterator, bool> AddHashed(std::string_view code, uint64_t hash,
                                      Args&&... args) {
    const std::size_t found = SlotOf(code, hash);
    if (found != tags.size()) return {iterator(this, found), false};
    if (!Fits(used + 1, tags.size())) {
      Rehash(tags.empty() ? kSmallest : 2 * tags.size());
    }
    const std::size_t at = FreeSlot(hash);
    // Replaces what a clear() left there.
    entries[at].emplace(std::forward<Args>(args)...);
    tags[at] = TagOf(hash);
    ++used;
    return {iterator(this, at), true};
  }

 private:
  static constexpr std::size_t kSmallest = 8;

  static const std::string& KeyOf(const std::string& code) { return code; }
  template <typename Value>
  static const std::string& KeyOf(
      const std::pair<const std::string, Value>& e) {
    return e.first;
  }
  // Never 0, which marks a free slot.
  static uint32_t TagOf(uint64_t hash) {
    return static_cast<uint32_t>(hash >> 32) | 1u;
  }
  // At most seven eighths full.
  static bool Fits(std::size_t count, std::size_t capacity) {
    return 8 * count <= 7 * capacity;
  }

  // The slot of `code`, or tags.size() when it is not in.
  std::size_t SlotOf(std::string_view code, uint64_t hash) const {
    if (used == 0) return tags.size();
    const uint32_t tag = TagOf(hash);
    const std::size_t mask = tags.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      if (tags[at] == 0) return tags.size();
      if (tags[at] == tag && SameCode(KeyOf(*entries[at]), code)) return at;
    }
  }
  std::size_t FreeSlot(uint64_t hash) const {
    const std::size_t mask = tags.size() - 1;
    std::size_t at = hash & mask;
    while (tags[at] != 0) at = (at + 1) & mask;
    return at;
  }
  std::size_t NextUsed(std::size_t at) const {
    while (at < tags.size() && tags[at] == 0) ++at;
    return at;
  }
  void Rehash(std::size_t capacity) {
    const std::vector<uint32_t> oldTags =
        std::exchange(tags, std::vector<uint32_t>(capacity, 0));
    std::vector<std::optional<Entry>> oldEntries =
        std::exchange(entries, std::vector<std::optional<Entry>>(capacity));
    for (std::size_t from = 0; from < oldTags.size(); ++from) {
      if (oldTags[from] == 0) continue;
      const std::size_t at = FreeSlot(HashCode(KeyOf(*oldEntries[from])));
      entries[at].emplace(std::move(*oldEntries[from]));
      tags[at] = oldTags[from];
    }
  }

  // A slot is in use where its tag is not 0; its entry may be made without
  // being in use (left by clear()).
  std::vector<uint32_t> tags;
  std::vector<std::optional<Entry>> entries;
  std::size_t used = 0;
};

// A set of codes.
class CodeSet : public CodeTable<const std::string> {
 public:
  using CodeTable::CodeTable;
  using CodeTable::operator=;

  std::pair<const_iterator, bool> insert(std::string_view code) {
    return Add(code, code);
  }
  std::pair<const_iterator, bool> emplace(std::string_view code) {
    return Add(code, code);
  }
  // insert() of a code whose HashCode() is `hash`.
  std::pair<const_iterator, bool> InsertHashed(std::string_view code,
                                               uint64_t hash) {
    return AddHashed(code, hash, code);
  }
};

// Codes, each with a value.
template <typename Value>
class CodeMap : public CodeTable<std::pair<const std::string, Value>> {
  using Base = CodeTable<std::pair<const std::string, Value>>;

 public:
  using mapped_type = Value;
  using Base::Base;
  using typename Base::iterator;
  using Base::operator=;

  // The code's value, added as Value() when the code is new.
  Value& operator[](std::string_view code) {
    return ValueFor(code, HashCode(code));
  }
  // operator[] for a code whose HashCode() is `hash`.
  Value& ValueFor(std::string_view code, uint64_t hash) {
    return this
        ->AddHashed(code, hash, std::piecewise_construct,
                    std::forward_as_tuple(code), std::tuple<>())
        .first->second;
  }
  const Value& at(std::string_view code) const {
    auto it = this->find(code);
    if (it == this->end()) throw std::out_of_range("code not in the table");
    return it->second;
  }
  // Keeps the value already there, as the standard containers do.
  std::pair<iterator, bool> emplace(std::string_view code, Value value) {
    return this->Add(code, std::piecewise_construct,
                     std::forward_as_tuple(code),
                     std::forward_as_tuple(std::move(value)));
  }
};

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_CODE_TABLE_H_
