/*
 * Pads a copy of the text to whole cipher blocks, then enciphers that copy in place and returns
 * it.
 */
#include "referencedata/reference_cipher.h"

#include <cstdint>

#include "referencedata/blowfish_cipher.h"

namespace orvane {

std::string EncipherReferenceText(std::string_view plain,
                                  std::string_view key) {
  std::string data(plain);
  // Rounds the length up: 13 bytes become 16, while 16 or 0 gain no padding.
  data.resize(
      (data.size() + kReferenceBlock - 1) / kReferenceBlock * kReferenceBlock,
      kReferencePadding);
  BlowfishCipher cipher;
  cipher.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  auto* bytes = reinterpret_cast<uint8_t*>(data.data());
  cipher.Encipher(bytes, bytes, data.size());
  return data;
}

}  // namespace orvane
