/*
 * Turns reference tables written as plain text into enciphered files in a temporary folder, and
 * loads them from there as real ones are. LoadInto makes the folder, WriteTo passes each text
 * through WriteEnciphered to Encipher and WriteRaw, and ReferenceData then reads the result. File
 * names are appended directly to the folder's path, which therefore has to keep its trailing
 * slash. Failing to create the folder or write a file throws, while failing to remove the folder
 * is ignored.
 */
#include "tests/support/enciphered_files.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "referencedata/blowfish_cipher.h"
#include "referencedata/reference_cipher.h"
#include "referencedata/reference_data.h"
#include "referencedata/reference_file_loaders.h"
#include "referencedata/reference_files.h"

namespace orvane::testing {

std::string Encipher(std::string_view plain, std::string_view key, bool pad) {
  if (pad) return EncipherReferenceText(plain, key);
  const std::string data(plain);
  // The cipher works on whole blocks; an unpadded tail is enciphered with
  // zero bytes behind it and cut off again.
  std::vector<uint8_t> blocks(data.begin(), data.end());
  // Rounds up to a multiple of 8: 13 bytes become 16, while 16 and 0 stay as they are.
  blocks.resize((blocks.size() + 7) / 8 * 8, 0);
  BlowfishCipher cipher;
  cipher.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  cipher.Encipher(blocks.data(), blocks.data(), blocks.size());
  // Cut back to the input's length: of 13 bytes the first 8 still decipher, the last 5 no longer
  // form a block.
  return std::string(blocks.begin(),
                     blocks.begin() + static_cast<std::ptrdiff_t>(data.size()));
}

TempFolder::TempFolder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder");
  }
  folder = pattern + "/";
}

TempFolder::~TempFolder() {
  // With an error code remove_all reports failure instead of throwing, and an exception leaving a
  // destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

std::string TempFolder::WriteEnciphered(const std::string& name,
                                        std::string_view plain) {
  return WriteEnciphered(name, plain, ReferenceDataKey());
}

std::string TempFolder::WriteEnciphered(const std::string& name,
                                        std::string_view plain,
                                        std::string_view key) {
  return WriteRaw(name, Encipher(plain, key));
}

std::string TempFolder::WriteRaw(const std::string& name,
                                 std::string_view bytes) {
  const std::string path = folder + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The size is passed explicitly because enciphered bytes may include zeros.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

void PlainReferenceSet::WriteTo(TempFolder& folder) const {
  const std::pair<const char*, const std::string*> files[] = {
      {kValidationListsFile.name, &validationLists},
      {kListsFile.name, &lists},
      {kRuleDefsFile.name, &ruleDefs},
      {kTriggerRulesFile.name, &triggerRules},
      {kServiceLineToNpocFile.name, &serviceLineToNpoc},
      {kServiceLineToOutputCodeFile.name, &serviceLineToOutputCode},
  };
  for (const auto& [name, text] : files) {
    // An empty text is still written, so the file exists; only "-" leaves it out.
    if (*text != "-") folder.WriteEnciphered(name, *text);
  }
}

bool PlainReferenceSet::LoadInto(ReferenceData& data) const {
  TempFolder folder;
  WriteTo(folder);
  // The folder is removed after Load has finished, also when it throws.
  return data.Load(folder.path());
}

std::string RuleRecord(RuleType type, std::string_view dataItem,
                       std::string_view list, int32_t first, int32_t last,
                       int16_t threshold) {
  // The list goes last, unlike in the parameters: item "Age" with the defaults gives the type's
  // name followed by ",Age,1,1,0,".
  return RuleTypeName(type) + "," + std::string(dataItem) + "," +
         std::to_string(first) + "," + std::to_string(last) + "," +
         std::to_string(threshold) + "," + std::string(list);
}

}  // namespace orvane::testing
