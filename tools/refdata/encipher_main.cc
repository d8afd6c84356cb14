// Build helper: enciphers one plain reference file with the built-in key (or
// the key given as third argument). The text is padded to whole blocks with
// quote characters, which the record reader drops, so the padding never shows
// up as a record.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "referencedata/reference_cipher.h"
#include "referencedata/reference_data.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: orvane_encipher SOURCE DESTINATION [KEY]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "orvane_encipher: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  const std::string key =
      argc == 4 ? argv[3] : std::string(orvane::ReferenceDataKey());
  if (key.empty()) {
    std::fprintf(stderr, "orvane_encipher: the key is empty\n");
    return 1;
  }
  const std::string enciphered = orvane::EncipherReferenceText(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
      key);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(enciphered.data(), static_cast<std::streamsize>(enciphered.size()));
  if (!out) {
    std::fprintf(stderr, "orvane_encipher: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
