#ifndef ORVANE_REFERENCEDATA_CODE_HASH_H_
#define ORVANE_REFERENCEDATA_CODE_HASH_H_

#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvane {

// The hash of the code tables. Codes are short: eight bytes at a time,
// mixed by multiplication, with the length folded in first.
inline uint64_t HashCode(std::string_view code) {
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ code.size();
  std::size_t i = 0;
  for (; i + 8 <= code.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, code.data() + i, 8);
    hash = (hash ^ word) * 0xBF58476D1CE4E5B9ull;
    hash ^= hash >> 31;
  }
  if (i < code.size()) {
    uint64_t word = 0;
    std::memcpy(&word, code.data() + i, code.size() - i);
    hash = (hash ^ word) * 0xBF58476D1CE4E5B9ull;
    hash ^= hash >> 31;
  }
  return hash * 0x94D049BB133111EBull ^ (hash >> 29);
}

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_CODE_HASH_H_
