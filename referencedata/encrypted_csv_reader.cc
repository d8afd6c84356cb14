#include "referencedata/encrypted_csv_reader.h"

namespace orvane {

EncryptedCsvReader::EncryptedCsvReader() = default;

bool EncryptedCsvReader::Open(const std::string& path, std::string_view key,
                              const CsvReaderOptions& readerOptions) {
  if (key.empty()) return false;
  cipher.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  input.open(path, std::ios::in | std::ios::binary);
  options = readerOptions;
  position = 0;
  size = 0;
  if (!input.is_open() || input.fail()) return false;
  if (!options.skipHeader) return true;
  // The header ends at its first newline byte; quotes play no part here.
  while (Refill()) {
    while (position < size) {
      if (buffer[position++] == '\n') return true;
    }
  }
  return true;
}

bool EncryptedCsvReader::Refill() {
  position = 0;
  size = 0;
  if (!input.is_open() || !input.good()) return false;
  input.read(reinterpret_cast<char*>(buffer), kChunkSize);
  size = static_cast<int32_t>(input.gcount());
  if (size > 0) cipher.Decipher(buffer, buffer, static_cast<std::size_t>(size));
  return size > 0;
}

unsigned EncryptedCsvReader::NextRecord() {
  fieldValues.clear();
  fieldValues.emplace_back();
  bool inQuotes = false;
  for (;;) {
    if (position >= size) Refill();
    while (position < size) {
      const char byte = static_cast<char>(buffer[position++]);
      if (byte == options.quote) {
        inQuotes = !inQuotes;
      } else if (inQuotes) {
        fieldValues.back().push_back(byte);
      } else if (byte == options.delimiter) {
        fieldValues.emplace_back();
      } else if (byte == '\n') {
        return static_cast<unsigned>(fieldValues.size());
      } else {
        fieldValues.back().push_back(byte);
      }
    }
    // Only a full chunk can have more data behind it.
    if (size != kChunkSize) break;
  }
  if (fieldValues.back().empty()) {
    fieldValues.clear();
    return 0;
  }
  return static_cast<unsigned>(fieldValues.size());
}

}  // namespace orvane
