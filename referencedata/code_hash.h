#ifndef ORVANE_REFERENCEDATA_CODE_HASH_H_
#define ORVANE_REFERENCEDATA_CODE_HASH_H_

#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvane {

// The bytes of a code of at most eight bytes as one word, the first byte
// lowest and the rest zero, read without a call: codes are short, and a
// copy of a length known only at run time is a library call.
inline uint64_t PackShortCode(const char* bytes, std::size_t length) {
  auto byte = [bytes](std::size_t at) {
    return static_cast<uint64_t>(static_cast<unsigned char>(bytes[at]));
  };
  if (length >= 4) {
    // Two four-byte reads, overlapping when shorter than eight.
    uint32_t low;
    uint32_t high;
    std::memcpy(&low, bytes, 4);
    std::memcpy(&high, bytes + length - 4, 4);
    return static_cast<uint64_t>(low) |
           (static_cast<uint64_t>(high) << (8 * (length - 4)));
  }
  if (length == 0) return 0;
  return byte(0) | (byte(length / 2) << (8 * (length / 2))) |
         (byte(length - 1) << (8 * (length - 1)));
}

namespace code_hash {
constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ull;
inline uint64_t Mix(uint64_t hash, uint64_t word) {
  hash = (hash ^ word) * 0xBF58476D1CE4E5B9ull;
  return hash ^ (hash >> 31);
}
inline uint64_t Finish(uint64_t hash) {
  return hash * 0x94D049BB133111EBull ^ (hash >> 29);
}
}  // namespace code_hash

// The hash of the code tables: eight bytes at a time, mixed by
// multiplication, with the length folded in first.
inline uint64_t HashCode(std::string_view code) {
  uint64_t hash = code_hash::kSeed ^ code.size();
  std::size_t i = 0;
  for (; i + 8 <= code.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, code.data() + i, 8);
    hash = code_hash::Mix(hash, word);
  }
  if (i < code.size()) {
    hash =
        code_hash::Mix(hash, PackShortCode(code.data() + i, code.size() - i));
  }
  return code_hash::Finish(hash);
}

// HashCode() of a code of at most eight bytes, from its length and its
// PackShortCode() word.
inline uint64_t HashShortCode(std::size_t length, uint64_t word) {
  uint64_t hash = code_hash::kSeed ^ length;
  if (length > 0) hash = code_hash::Mix(hash, word);
  return code_hash::Finish(hash);
}

// Byte equality of two codes, inline for the short ones.
inline bool SameCode(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() <= 8) {
    return PackShortCode(a.data(), a.size()) ==
           PackShortCode(b.data(), b.size());
  }
  return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_CODE_HASH_H_
