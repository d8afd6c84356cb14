#ifndef ORVANE_REFERENCEDATA_REFERENCE_CIPHER_H_
#define ORVANE_REFERENCEDATA_REFERENCE_CIPHER_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// Reference files are their plain text enciphered with Blowfish in whole
// 8-byte blocks; the last block is filled with quote characters, which the
// record reader drops (they only toggle quoting at the end of the data).
constexpr std::size_t kReferenceBlock = 8;
constexpr char kReferencePadding = '"';

// The bytes of the reference file whose plain text is `plain`, enciphered
// with `key` (at least one byte).
std::string EncipherReferenceText(std::string_view plain, std::string_view key);

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_REFERENCE_CIPHER_H_
