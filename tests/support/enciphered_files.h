#ifndef ORVANE_TESTS_SUPPORT_ENCIPHERED_FILES_H_
#define ORVANE_TESTS_SUPPORT_ENCIPHERED_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "referencedata/reference_tables.h"

namespace orvane {
class ReferenceData;
}

namespace orvane::testing {

// The plain text enciphered with `key` as the reference files are, padded
// with quote characters (which the reader drops) to whole 8-byte blocks unless
// `pad` is false (then the length must already be a multiple of 8 for the text
// to decipher whole).
std::string Encipher(std::string_view plain, std::string_view key,
                     bool pad = true);

// A fresh folder under the system's temporary folder, removed with its
// contents on destruction. path() ends with a separator, as the reference
// loader expects.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return folder; }

  // Writes `plain` enciphered with the built-in key (or `key`) as `name`;
  // returns the file's path.
  std::string WriteEnciphered(const std::string& name, std::string_view plain);
  std::string WriteEnciphered(const std::string& name, std::string_view plain,
                              std::string_view key);
  // Writes the bytes as they are.
  std::string WriteRaw(const std::string& name, std::string_view bytes);

 private:
  std::string folder;
};

// The six files of a reference data set, in plain text; a file left empty
// loads as an empty table. Tests write what they show as the files say it
// and load it as preparation does, so that what they test sees the tables,
// numbers and code index of a real load.
struct PlainReferenceSet {
  std::string validationLists;
  std::string lists;
  std::string ruleDefs;
  std::string triggerRules;
  std::string serviceLineToNpoc;
  std::string serviceLineToOutputCode;

  // Writes all six into `folder` (a file whose text is the single byte "-"
  // is left out, to test a missing file).
  void WriteTo(TempFolder& folder) const;

  // Writes all six, enciphered with the built-in key, into a fresh folder,
  // loads `data` from it and removes it again; Load()'s answer (and what it
  // throws).
  bool LoadInto(ReferenceData& data) const;
};

// A record of "RuleDefs.csv.enc" without the rule id in front: the type's
// name, the item, the first and last position, the threshold and the list
// (none when empty).
std::string RuleRecord(RuleType type, std::string_view dataItem = "",
                       std::string_view list = "", int32_t first = 1,
                       int32_t last = 1, int16_t threshold = 0);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_ENCIPHERED_FILES_H_
