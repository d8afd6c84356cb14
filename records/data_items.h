#ifndef ORVANE_RECORDS_DATA_ITEMS_H_
#define ORVANE_RECORDS_DATA_ITEMS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvane {

// Makes `to` a copy of `text`, which must not lie within `to`. A request
// stores a few dozen short texts, most into strings recycled from the
// request before, which often held a text as long: those are overwritten
// where they stand, with no call into the string's library. The rest are
// appended to the cleared string, which skips the checks for overlap that
// assigning makes.
inline void SetText(std::string& to, std::string_view text) {
  if (text.size() <= to.size()) {
    if (!text.empty()) std::memcpy(to.data(), text.data(), text.size());
    to.erase(text.size());
    return;
  }
  to.clear();
  to.append(text);
}

// The items of one kind of a record, by field name compared byte for byte.
// A record has a dozen or so, read a few times each, so they are kept in
// the order they came, the first ones in place, and found by comparing
// names: cheaper than a tree or a hash for so few. Each name in place has a
// tag of its length and three of its bytes; a search compares the tags of
// all the names in place at once, without a branch per name, and the names
// themselves only where the tags agree. An item's value keeps its address
// while the table lives, whatever is added after it.
template <typename Value, std::size_t kInPlace>
class ItemTable {
 public:
  using Entry = std::pair<std::string, Value>;

  ItemTable() = default;
  ItemTable(std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) emplace(entry.first, entry.second);
  }
  ItemTable(const ItemTable& other) { CopyFrom(other); }
  ItemTable& operator=(const ItemTable& other) {
    if (this != &other) {
      clear();
      CopyFrom(other);
    }
    return *this;
  }
  ItemTable& operator=(std::initializer_list<Entry> entries) {
    clear();
    for (const Entry& entry : entries) emplace(entry.first, entry.second);
    return *this;
  }
  ItemTable(ItemTable&& other) noexcept
      : inPlace(std::move(other.inPlace)),
        overflow(std::move(other.overflow)),
        count(other.count) {
    other.Forget();
  }
  ItemTable& operator=(ItemTable&& other) noexcept {
    if (this != &other) {
      inPlace = std::move(other.inPlace);
      overflow = std::move(other.overflow);
      count = other.count;
      other.Forget();
    }
    return *this;
  }
  ~ItemTable() = default;

  // The value of `name`, or null when absent.
  const Value* Find(std::string_view name) const {
    for (uint32_t agreeing = Agreeing(TagOf(name)); agreeing != 0;
         agreeing &= agreeing - 1) {
      const auto i = static_cast<std::size_t>(__builtin_ctz(agreeing));
      if (SameName(inPlace[i].first, name)) return &inPlace[i].second;
    }
    for (const auto& entry : overflow) {
      if (SameName(entry->first, name)) return &entry->second;
    }
    return nullptr;
  }
  Value* Find(std::string_view name) {
    return const_cast<Value*>(std::as_const(*this).Find(name));
  }

  // The value of `name`, added empty when absent.
  Value& For(std::string_view name) {
    if (Value* value = Find(name)) return *value;
    return Add(name, Value());
  }
  // The same for a value the caller replaces at once: when added in a
  // place recycled from an earlier record, it still holds that record's
  // value, whose room the new one then reuses.
  Value& ForReplacing(std::string_view name) {
    if (Value* value = Find(name)) return *value;
    if (count < kInPlace) return Place(name).second;
    return Add(name, Value());
  }
  Value& operator[](std::string_view name) { return For(name); }

  // Adds the item only when the name is absent; an existing value stays.
  bool emplace(std::string_view name, Value value) {
    if (Find(name) != nullptr) return false;
    Add(name, std::move(value));
    return true;
  }

  // The same names with the same values, in whatever order they came.
  friend bool operator==(const ItemTable& lhs, const ItemTable& rhs) {
    if (lhs.count != rhs.count) return false;
    bool same = true;
    lhs.ForEach([&](const Entry& entry) {
      const Value* other = rhs.Find(entry.first);
      same = same && other != nullptr && *other == entry.second;
    });
    return same;
  }
  friend bool operator!=(const ItemTable& lhs, const ItemTable& rhs) {
    return !(lhs == rhs);
  }

  // Calls `visit` with every entry, in the order the items came.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    const std::size_t here = count < kInPlace ? count : kInPlace;
    for (std::size_t i = 0; i < here; ++i) visit(inPlace[i]);
    for (const auto& entry : overflow) visit(*entry);
  }

  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  // Empties the table as clear() does, but keeps what the entries in place
  // hold, so that the next record's items reuse their room.
  void Recycle() {
    overflow.clear();
    Forget();
  }
  void clear() {
    const std::size_t here = count < kInPlace ? count : kInPlace;
    for (std::size_t i = 0; i < here; ++i) inPlace[i] = Entry();
    overflow.clear();
    Forget();
  }

 private:
  // The tag of a place in no use, which no name has.
  static constexpr uint32_t kUnused = UINT32_MAX;
  static uint32_t TagOf(std::string_view name) {
    const std::size_t size = name.size();
    if (size == 0) return 0;
    const auto byte = [&](std::size_t at) {
      return static_cast<uint32_t>(static_cast<unsigned char>(name[at]));
    };
    return ((static_cast<uint32_t>(size & 0x7f) << 24) ^ (byte(0) << 16) ^
            (byte(size / 2) << 8) ^ byte(size - 1)) &
           0x7fffffffu;
  }
  // A bit per place whose tag is `tag`. Every place, used or not (an
  // unused one never agrees), four at a time.
  uint32_t Agreeing(uint32_t tag) const {
    uint32_t agreeing = 0;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi32(static_cast<int>(tag));
    for (std::size_t i = 0; i < kTagPlaces; i += 4) {
      const __m128i four =
          _mm_load_si128(reinterpret_cast<const __m128i*>(inPlace.tags + i));
      const int bits =
          _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, wanted)));
      agreeing |= static_cast<uint32_t>(bits) << i;
    }
#else
    for (std::size_t i = 0; i < kTagPlaces; ++i) {
      agreeing |= static_cast<uint32_t>(inPlace.tags[i] == tag) << i;
    }
#endif
    return agreeing;
  }
  // Marks every place unused; the entries are left to the caller.
  void Forget() {
    for (uint32_t& tag : inPlace.tags) tag = kUnused;
    count = 0;
  }

  static bool SameName(const std::string& stored, std::string_view name) {
    return stored.size() == name.size() &&
           std::memcmp(stored.data(), name.data(), name.size()) == 0;
  }

  // The next place in use for `name`, its value as it was left.
  Entry& Place(std::string_view name) {
    inPlace.tags[count] = TagOf(name);
    Entry& entry = inPlace[count++];
    SetText(entry.first, name);
    return entry;
  }

  Value& Add(std::string_view name, Value value) {
    if (count < kInPlace) {
      Entry& entry = Place(name);
      // Cleared rather than replaced, so that a recycled entry keeps its
      // room.
      if (value.empty()) {
        entry.second.clear();
      } else {
        entry.second = std::move(value);
      }
      return entry.second;
    }
    overflow.push_back(
        std::make_unique<Entry>(std::string(name), std::move(value)));
    ++count;
    return overflow.back()->second;
  }

  void CopyFrom(const ItemTable& other) {
    other.ForEach(
        [this](const Entry& entry) { Add(entry.first, entry.second); });
  }

  // Tags come in fours, the ones past kInPlace never in use.
  static constexpr std::size_t kTagPlaces = (kInPlace + 3) / 4 * 4;
  static_assert(kTagPlaces <= 32, "a bit per place fits a word");
  // Entries beyond `count` are empty, or left from before Recycle(); their
  // tags are kUnused.
  struct InPlace {
    InPlace() {
      for (uint32_t& tag : tags) tag = kUnused;
    }
    Entry& operator[](std::size_t i) { return entries[i]; }
    const Entry& operator[](std::size_t i) const { return entries[i]; }
    Entry entries[kInPlace];
    alignas(16) uint32_t tags[kTagPlaces];
  } inPlace;
  // Each on its own, so that none moves when more are added.
  std::vector<std::unique_ptr<Entry>> overflow;
  std::size_t count = 0;
};

// The data items of one record: single-valued texts and multi-valued lists,
// each keyed by field name compared byte for byte. The same name may live in
// both tables independently. Copyable by value; an item's value keeps its
// address while the record lives (and is not moved).
class DataItems {
 public:
  using SingleMap = ItemTable<std::string, 16>;
  using MultiMap = ItemTable<std::vector<std::string>, 6>;

  // The text of a single-valued item, or null when absent.
  const std::string* FindSingle(std::string_view name) const {
    return single.Find(name);
  }

  // The list of a multi-valued item, or null when absent.
  const std::vector<std::string>* FindMulti(std::string_view name) const {
    return multi.Find(name);
  }

  // The item, inserted with an empty text (list) when absent; the inserted
  // entry stays.
  std::string& SingleFor(std::string_view name) { return single.For(name); }
  // Sets the item's text, inserting the item when absent.
  void SetSingle(std::string_view name, std::string_view text) {
    SetText(single.ForReplacing(name), text);
  }
  std::vector<std::string>& MultiFor(std::string_view name) {
    return multi.For(name);
  }

  // Inserts the item only when the name is absent; an existing text stays.
  void AddSingleIfAbsent(std::string_view name, std::string_view text) {
    if (single.Find(name) == nullptr) single.For(name).assign(text);
  }

  // Empties both tables, keeping their room for the next record.
  void Recycle() {
    single.Recycle();
    multi.Recycle();
  }

  SingleMap single;
  MultiMap multi;
};

}  // namespace orvane

#endif  // ORVANE_RECORDS_DATA_ITEMS_H_
