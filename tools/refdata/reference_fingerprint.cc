/*
 * Reduces a reference folder to one text that changes with its deciphered contents. The files of
 * kReferenceFiles are read whole, deciphered in place and fed, each after its name and length, to
 * a single SHA-256 digest, so the order of that table is part of the result. A file that is
 * missing or cannot be opened ends the work with a reason in `error`, which ShownFingerprint turns
 * into text for display.
 */
#include "tools/refdata/reference_fingerprint.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nettle/sha2.h>

#include "referencedata/blowfish_cipher.h"
#include "referencedata/reference_data.h"
#include "referencedata/reference_files.h"
#include "tools/cli/commands.h"

namespace orvane::cli {

bool ReferenceFingerprint(const std::string& folder, std::string_view key,
                          std::string& fingerprint, std::string& error) {
  BlowfishCipher cipher;
  cipher.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  sha256_ctx digest;
  sha256_init(&digest);
  for (const ReferenceFile& file : kReferenceFiles) {
    const std::string path = FolderText(folder) + file.name;
    std::error_code failure;
    if (!std::filesystem::is_regular_file(path, failure)) {
      error = path + (std::filesystem::exists(path, failure)
                          ? " is not a regular file"
                          : " does not exist");
      return false;
    }
    // Cleared so that an error left by an earlier call is not reported here; EIO stands in when
    // opening sets none.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    std::string data;
    if (in) {
      data.assign(std::istreambuf_iterator<char>(in),
                  std::istreambuf_iterator<char>());
    }
    if (!in && !in.eof()) {
      error = "cannot read " + path + ": " +
              std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
    // The library deciphers whole blocks only; a tail is hashed as it is.
    const std::size_t whole = data.size() / 8 * 8;
    auto* bytes = reinterpret_cast<uint8_t*>(data.data());
    if (whole != 0) cipher.Decipher(bytes, bytes, whole);
    const std::string framing =
        std::string(file.name) + '\0' + std::to_string(data.size()) + '\0';
    sha256_update(&digest, framing.size(),
                  reinterpret_cast<const uint8_t*>(framing.data()));
    sha256_update(&digest, data.size(), bytes);
  }
  uint8_t sum[SHA256_DIGEST_SIZE];
  sha256_digest(&digest, sizeof sum, sum);
  static const char kHex[] = "0123456789abcdef";
  // Assigned only after the last file, so a failed call leaves `fingerprint` as it was.
  fingerprint = "sha256:";
  // High half first: the byte 0x3a becomes "3a".
  for (uint8_t byte : sum) {
    fingerprint.push_back(kHex[byte >> 4]);
    fingerprint.push_back(kHex[byte & 0xf]);
  }
  return true;
}

std::string ShownFingerprint(const std::string& folder) {
  std::string fingerprint;
  std::string error;
  if (ReferenceFingerprint(folder, ReferenceDataKey(), fingerprint, error)) {
    return fingerprint;
  }
  return "unknown (" + error + ")";
}

}  // namespace orvane::cli
