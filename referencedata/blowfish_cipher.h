#ifndef ORVANE_REFERENCEDATA_BLOWFISH_CIPHER_H_
#define ORVANE_REFERENCEDATA_BLOWFISH_CIPHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvane {

// Blowfish in electronic-codebook mode over 8-byte blocks whose two 32-bit
// halves are little-endian words (byte 0 of a half is its least significant
// byte). Not copyable; the key tables live on the heap.
class BlowfishCipher {
 public:
  BlowfishCipher();
  ~BlowfishCipher();
  BlowfishCipher(const BlowfishCipher&) = delete;
  BlowfishCipher& operator=(const BlowfishCipher&) = delete;

  // Standard key schedule; `length` must be at least 1.
  void SetKey(const uint8_t* key, std::size_t length);

  // Transform ceil(length / 8) blocks from `source` to `destination`, which
  // may be the same buffer. Both must hold that many whole blocks. A length
  // that is not a multiple of 8 takes the bytes after it into its last block.
  void Decipher(const uint8_t* source, uint8_t* destination,
                std::size_t length) const;
  void Encipher(const uint8_t* source, uint8_t* destination,
                std::size_t length) const;

 private:
  struct Context;
  std::unique_ptr<Context> context;
};

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_BLOWFISH_CIPHER_H_
