#include "referencedata/encrypted_csv_reader.h"

#include <filesystem>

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
  // A folder opens like a file on this platform but holds no data: loading
  // it as an empty table would report a broken reference set as prepared.
  std::error_code notADirectory;
  if (std::filesystem::is_directory(path, notADirectory)) {
    input.close();
    return false;
  }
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
      // Ordinary bytes are taken in runs up to the next byte that means
      // something (outside quotes) or the next quote (inside them).
      const int32_t runStart = position;
      while (position < size) {
        const char c = static_cast<char>(buffer[position]);
        if (c == options.quote ||
            (!inQuotes && (c == options.delimiter || c == '\n'))) {
          break;
        }
        ++position;
      }
      if (position > runStart) {
        fieldValues.back().append(
            reinterpret_cast<const char*>(buffer) + runStart,
            static_cast<std::size_t>(position - runStart));
      }
      if (position >= size) break;
      const char byte = static_cast<char>(buffer[position++]);
      if (byte == options.quote) {
        inQuotes = !inQuotes;
      } else if (byte == options.delimiter) {
        fieldValues.emplace_back();
      } else {
        return static_cast<unsigned>(fieldValues.size());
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
