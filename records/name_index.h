#ifndef ORVANE_RECORDS_NAME_INDEX_H_
#define ORVANE_RECORDS_NAME_INDEX_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Numbers a small set of names (field names, mostly) for look-ups made once
// per request member or per output field. Names sent by hosts are told apart
// by their length and a few letters, so a miss usually costs one table read
// and a hit one comparison, where a general hash of the whole name costs
// several times that. Read-only use is safe from any thread.
class NameIndex {
 public:
  static constexpr int32_t kAbsent = -1;
  static constexpr std::size_t kCapacity = 65535;

  NameIndex() { heads.fill(kNone); }

  // The number of `name`, added with the next number when new; kAbsent,
  // adding nothing, once kCapacity names are in.
  int32_t Add(std::string_view name) {
    const int32_t found = Find(name);
    if (found != kAbsent || names.size() == kCapacity) return found;
    const auto number = static_cast<uint16_t>(names.size());
    uint16_t& head = heads[Bucket(name)];
    names.emplace_back(name);
    next.push_back(head);
    head = number;
    return static_cast<int32_t>(number);
  }

  // The number of `name` (compared byte for byte), or kAbsent.
  int32_t Find(std::string_view name) const {
    for (uint16_t at = heads[Bucket(name)]; at != kNone; at = next[at]) {
      if (names[at] == name) return static_cast<int32_t>(at);
    }
    return kAbsent;
  }

  std::size_t Size() const { return names.size(); }
  bool Empty() const { return names.empty(); }

  void Clear() {
    heads.fill(kNone);
    next.clear();
    names.clear();
  }

 private:
  static constexpr uint16_t kNone = UINT16_MAX;
  // A few dozen names, looked up where other data crowds the cache: a
  // small table stays in a few cache lines.
  static constexpr std::size_t kBuckets = 256;

  static std::size_t Bucket(std::string_view name) {
    const std::size_t n = name.size();
    if (n == 0) return 0;
    const auto first = static_cast<unsigned char>(name[0]);
    const auto second = static_cast<unsigned char>(name[n > 1 ? 1 : 0]);
    const auto last = static_cast<unsigned char>(name[n - 1]);
    return (n * 131 + first * 31 + second * 7 + last) % kBuckets;
  }

  std::array<uint16_t, kBuckets> heads;
  std::vector<uint16_t> next;
  std::vector<std::string> names;
};

}  // namespace orvane

#endif  // ORVANE_RECORDS_NAME_INDEX_H_
