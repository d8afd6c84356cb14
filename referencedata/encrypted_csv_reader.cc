#include "referencedata/encrypted_csv_reader.h"

#include <filesystem>

namespace orvane {

EncryptedCsvReader::EncryptedCsvReader() = default;

bool EncryptedCsvReader::Open(const std::string& path, std::string_view key,
                              const CsvReaderOptions& readerOptions) {
  if (key.empty()) return false;
  cipher.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  // Only a regular file (or a link to one) is reference data. A folder
  // opens like a file on this platform but holds no data, a FIFO blocks the
  // open until someone writes to it (preparation hung for ever), and a
  // device such as /dev/zero never ends. Checked before opening, so that
  // opening cannot block.
  std::error_code statusFailure;
  const std::filesystem::file_status status =
      std::filesystem::status(path, statusFailure);
  const bool refused = !statusFailure && std::filesystem::exists(status) &&
                       !std::filesystem::is_regular_file(status);
  if (!refused) input.open(path, std::ios::in | std::ios::binary);
  options = readerOptions;
  for (int byte = 0; byte < 256; ++byte) {
    const auto c = static_cast<char>(byte);
    stopsInQuotes[byte] = c == options.quote;
    stopsOutside[byte] =
        c == options.quote || c == options.delimiter || c == '\n';
  }
  position = 0;
  size = 0;
  if (refused || !input.is_open() || input.fail()) return false;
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

EncryptedCsvReader::FieldRef EncryptedCsvReader::SpillFields(FieldRef current) {
  // The current field goes last, so that its later runs extend it in place.
  auto move = [this](FieldRef& field) {
    if (field.spilled) return;
    const auto at = static_cast<uint32_t>(spill.size());
    spill.append(reinterpret_cast<const char*>(buffer) + field.begin,
                 field.length);
    field.begin = at;
    field.spilled = true;
  };
  for (FieldRef& field : refs) move(field);
  move(current);
  return current;
}

unsigned EncryptedCsvReader::Finish() {
  for (const FieldRef& field : refs) {
    const char* base =
        field.spilled ? spill.data() : reinterpret_cast<const char*>(buffer);
    views.emplace_back(base + field.begin, field.length);
  }
  return static_cast<unsigned>(refs.size());
}

const std::vector<std::string>& EncryptedCsvReader::fields() const {
  if (!valuesCurrent) {
    fieldValues.assign(views.begin(), views.end());
    valuesCurrent = true;
  }
  return fieldValues;
}

unsigned EncryptedCsvReader::NextRecord() {
  refs.clear();
  views.clear();
  spill.clear();
  valuesCurrent = false;
  const char quote = options.quote;
  const char delimiter = options.delimiter;
  // The field being read, in three scalars rather than a FieldRef, and
  // written member by member into `refs`: a struct stored piecewise and
  // then copied whole stalls on store forwarding, once for every field.
  uint32_t begin = 0;
  uint32_t length = 0;
  bool spilled = false;
  auto keep = [&]() {
    FieldRef& kept = refs.emplace_back();
    kept.begin = begin;
    kept.length = length;
    kept.spilled = spilled;
  };
  auto spillAll = [&]() {
    const FieldRef moved = SpillFields(FieldRef{begin, length, spilled});
    begin = moved.begin;
    spilled = true;
  };
  bool inQuotes = false;
  for (;;) {
    if (position >= size) {
      // The chunk is about to be overwritten.
      spillAll();
      Refill();
    }
    while (position < size) {
      // Ordinary bytes are taken in runs up to the next byte that means
      // something (outside quotes) or the next quote (inside them).
      const int32_t runStart = position;
      int32_t at = position;
      const bool* stops = inQuotes ? stopsInQuotes : stopsOutside;
      while (at < size && !stops[buffer[at]]) ++at;
      position = at;
      if (position > runStart) {
        const auto run = static_cast<uint32_t>(position - runStart);
        if (!spilled && length == 0) {
          begin = static_cast<uint32_t>(runStart);
          length = run;
        } else {
          // A field's second run (after a quote) is not next to its first.
          if (!spilled) spillAll();
          spill.append(reinterpret_cast<const char*>(buffer) + runStart, run);
          length += run;
        }
      }
      if (position >= size) break;
      const char byte = static_cast<char>(buffer[position++]);
      if (byte == quote) {
        inQuotes = !inQuotes;
      } else {
        keep();
        if (byte != delimiter) return Finish();
        begin = 0;
        length = 0;
        spilled = false;
      }
    }
    // Only a full chunk can have more data behind it.
    if (size != kChunkSize) break;
  }
  if (length == 0) {
    refs.clear();
    return 0;
  }
  keep();
  return Finish();
}

}  // namespace orvane
