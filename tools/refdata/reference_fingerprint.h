#ifndef ORVANE_TOOLS_REFDATA_REFERENCE_FINGERPRINT_H_
#define ORVANE_TOOLS_REFDATA_REFERENCE_FINGERPRINT_H_

#include <string>
#include <string_view>

namespace orvane::cli {

// The version of a reference folder: "sha256:" and the SHA-256 digest, in
// hex, of its six files as they decipher with `key`, each preceded by its
// name and length so that moving text between files changes it too. Equal
// fingerprints mean equal tables, whatever the files' dates or places. False,
// with the reason in `error`, when a file cannot be read.
bool ReferenceFingerprint(const std::string& folder, std::string_view key,
                          std::string& fingerprint, std::string& error);

// The fingerprint for a summary or report: the digest, or "unknown (REASON)".
std::string ShownFingerprint(const std::string& folder);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_REFDATA_REFERENCE_FINGERPRINT_H_
