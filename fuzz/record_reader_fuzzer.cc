// Arbitrary plain bytes, enciphered into a file and read back record by
// record, against a model of the record syntax written here from its rules
// rather than from the reader: the model sees the whole text at once, so it
// knows nothing of chunks, refills or where a record crosses a 4096-byte
// boundary, which is where a reader goes wrong.
//
// Input: byte 0 holds the options (bit 0: skip a header line; bit 1: keep a
// ragged tail that does not fill a whole cipher block, whose plain text is
// meaningless, so only termination is checked; bit 2: bytes 1 and 2 are the
// delimiter and the quote character); the rest is the plain text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/reference_data.h"
#include "tests/support/enciphered_files.h"

namespace {

using orvane::fuzzing::Fail;
using Record = std::vector<std::string>;

// A record ends at a newline outside quotes; fields end at delimiters outside
// quotes; quote characters are dropped wherever they stand. Quoting starts
// afresh with every record. At the end of the text a last record without its
// newline counts only when its last field is not empty.
std::vector<Record> ModelRecords(std::string_view text,
                                 const orvane::CsvReaderOptions& options) {
  if (options.skipHeader) {
    const std::size_t newline = text.find('\n');
    text.remove_prefix(newline == std::string_view::npos ? text.size()
                                                         : newline + 1);
  }
  std::vector<Record> records;
  Record fields(1);
  bool quoted = false;
  for (char c : text) {
    if (c == options.quote) {
      quoted = !quoted;
    } else if (!quoted && c == options.delimiter) {
      fields.emplace_back();
    } else if (!quoted && c == '\n') {
      records.push_back(std::move(fields));
      fields.assign(1, std::string());
    } else {
      fields.back() += c;
    }
  }
  if (!fields.back().empty()) records.push_back(std::move(fields));
  return records;
}

std::string Show(const Record& record) {
  std::string shown;
  for (const std::string& field : record) shown += "[" + field + "]";
  return shown;
}

// Writes the file to read; one scratch folder serves every run.
std::string WriteScratchFile(std::string_view bytes) {
  static orvane::testing::TempFolder folder;
  return folder.WriteRaw("records.csv.enc", bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  orvane::CsvReaderOptions options;
  options.skipHeader = (flags & 1) != 0;
  const bool ragged = (flags & 2) != 0;
  std::size_t start = 1;
  if ((flags & 4) != 0 && size >= 3) {
    const auto delimiter = static_cast<char>(data[1]);
    const auto quote = static_cast<char>(data[2]);
    // The newline is the record end whatever the options say; options that
    // claim it, or one byte for both roles, are not ones a reader gets.
    if (delimiter != '\n' && quote != '\n' && delimiter != quote) {
      options.delimiter = delimiter;
      options.quote = quote;
    }
    start = 3;
  }
  std::string plain(reinterpret_cast<const char*>(data + start), size - start);
  if (!ragged) plain.resize(plain.size() / 8 * 8);

  const std::string_view key = orvane::ReferenceDataKey();
  const std::string path =
      WriteScratchFile(orvane::testing::Encipher(plain, key, /*pad=*/false));

  orvane::EncryptedCsvReader reader;
  if (!reader.Open(path, key, options)) Fail("a readable file did not open");
  if (ragged) {
    // Each record takes at least one byte, so a reader that goes on longer
    // than that is looping.
    for (std::size_t calls = 0;; ++calls) {
      const unsigned count = reader.NextRecord();
      if (count != reader.fields().size() ||
          count != reader.fieldViews().size()) {
        Fail("a count differs from fields");
      }
      if (count == 0) break;
      if (calls > plain.size()) Fail("the reader does not come to an end");
    }
    return 0;
  }
  const std::vector<Record> expected = ModelRecords(plain, options);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned count = reader.NextRecord();
    // The views first: they must not depend on the strings being made.
    const std::vector<std::string_view>& views = reader.fieldViews();
    const bool viewsMatch = std::equal(views.begin(), views.end(),
                                       expected[i].begin(), expected[i].end());
    if (count != expected[i].size() || !viewsMatch ||
        reader.fields() != expected[i]) {
      Fail("record " + std::to_string(i) + " differs from the model",
           Show(reader.fields()) + " instead of " + Show(expected[i]));
    }
  }
  // Exhausted stays exhausted.
  for (int i = 0; i < 2; ++i) {
    if (reader.NextRecord() != 0 || !reader.fields().empty()) {
      Fail("a record after the model's last", Show(reader.fields()));
    }
  }
  return 0;
}
