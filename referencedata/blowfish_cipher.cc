#include "referencedata/blowfish_cipher.h"

#include <nettle/blowfish.h>

namespace orvane {

struct BlowfishCipher::Context {
  blowfish_ctx state;
};

namespace {

// The library works on big-endian halves; the stored files use little-endian
// ones, so each half is byte-reversed on the way in and out.
void ReverseHalves(const uint8_t* in, uint8_t* out) {
  const uint8_t block[8] = {in[3], in[2], in[1], in[0],
                            in[7], in[6], in[5], in[4]};
  for (int i = 0; i < 8; ++i) out[i] = block[i];
}

template <typename Transform>
void EachBlock(const uint8_t* source, uint8_t* destination, std::size_t length,
               Transform&& transform) {
  const std::size_t blocks = (length + 7) / 8;
  uint8_t block[8];
  for (std::size_t b = 0; b < blocks; ++b) {
    ReverseHalves(source + 8 * b, block);
    transform(block);
    ReverseHalves(block, destination + 8 * b);
  }
}

}  // namespace

BlowfishCipher::BlowfishCipher() : context(std::make_unique<Context>()) {}

BlowfishCipher::~BlowfishCipher() = default;

void BlowfishCipher::SetKey(const uint8_t* key, std::size_t length) {
  // The schedule cycles over the key; with no key bytes there is nothing to
  // cycle over, so the cipher keeps its previous key.
  if (length == 0) return;
  // A weak key is reported by the library but still scheduled; the stored
  // files do not care.
  static_cast<void>(blowfish_set_key(&context->state, length, key));
}

void BlowfishCipher::Decipher(const uint8_t* source, uint8_t* destination,
                              std::size_t length) const {
  EachBlock(source, destination, length, [this](uint8_t* block) {
    blowfish_decrypt(&context->state, 8, block, block);
  });
}

void BlowfishCipher::Encipher(const uint8_t* source, uint8_t* destination,
                              std::size_t length) const {
  EachBlock(source, destination, length, [this](uint8_t* block) {
    blowfish_encrypt(&context->state, 8, block, block);
  });
}

}  // namespace orvane
