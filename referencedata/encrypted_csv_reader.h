#ifndef ORVANE_REFERENCEDATA_ENCRYPTED_CSV_READER_H_
#define ORVANE_REFERENCEDATA_ENCRYPTED_CSV_READER_H_

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "referencedata/blowfish_cipher.h"

namespace orvane {

// Why EncryptedCsvReader::Open() could not open a file.
enum class OpenFailure : uint8_t {
  kNone,
  kMissing,
  kFolder,
  // A pipe, a device or a socket, which the reader never opens.
  kNotRegularFile,
  // It is a file, but opening it failed (or the key is empty).
  kUnreadable,
};

struct CsvReaderOptions {
  bool skipHeader = false;
  char delimiter = ',';
  char quote = '"';
};

// Reads one Blowfish-enciphered comma-separated file record by record,
// deciphering it one 4096-byte chunk at a time, so memory stays at a few
// chunks plus one record whatever the file size. Deciphering is about as
// costly as everything a loader does with the records, and needs nothing
// from them: a second thread reads and deciphers the chunks a few ahead of
// the records being split (on one thread where no thread can be started or
// only one core is to be had). A field that lies in the chunk in one run is
// handed out as a view of it, uncopied. Quote characters toggle quoting and are
// dropped (there is no escaped quote); a quoted delimiter or newline belongs to
// the field; carriage returns are ordinary bytes; nothing is trimmed. A wrong
// key or damaged data is not detected: the bytes are split as they come. Not
// copyable; opened once.
class EncryptedCsvReader {
 public:
  static constexpr int32_t kChunkSize = 4096;

  // Where the chunks are deciphered: on a thread of the reader's own, a few
  // ahead of the records (on this thread where none can be started or the
  // process may use only one core), or on this thread as each is needed.
  enum class Deciphering { kAhead, kOnThisThread };

  explicit EncryptedCsvReader(Deciphering where = Deciphering::kAhead);
  ~EncryptedCsvReader();
  EncryptedCsvReader(const EncryptedCsvReader&) = delete;
  EncryptedCsvReader& operator=(const EncryptedCsvReader&) = delete;

  // Keys the cipher and opens the file; with skipHeader, discards everything
  // up to and including the first newline. False when the file cannot be
  // opened or the key is empty.
  bool Open(const std::string& path, std::string_view key,
            const CsvReaderOptions& options);
  // Why the last Open() returned false; kNone after one that did not.
  OpenFailure openFailure() const { return failure; }

  // Asks the reader, before Open(), to keep the file's length and its last
  // kTailBytes plain bytes as it reads, for a check of how the file ends.
  void KeepTail() { keepsTail = true; }
  static constexpr std::size_t kTailBytes = 16;

  // Reads the next record and returns its field count; 0 when no records are
  // left (a last line without newline whose last field is empty is dropped).
  unsigned NextRecord();

  // The fields of the record last read; valid until the next NextRecord().
  const std::vector<std::string_view>& fieldViews() const { return views; }
  // The same fields as strings, made on the first call after each record.
  const std::vector<std::string>& fields() const;

  // Whether the data has ended: a record NextRecord() returned after it did
  // ended at the end of the file, without a newline.
  bool dataEnded() const { return ended; }
  // With KeepTail(): the bytes read so far, and the last (up to kTailBytes)
  // of their plain text.
  uint64_t bytesRead() const { return bytesSeen; }
  std::string_view lastBytes() const {
    return std::string_view(reinterpret_cast<const char*>(tail), tailLength);
  }

 private:
  // Where a field's bytes are: in the chunk buffer while they lie there in
  // one run, else in `spill`.
  struct FieldRef {
    uint32_t begin = 0;
    uint32_t length = 0;
    bool spilled = false;
  };

  class ChunksAhead;

  bool Refill();
  // Reads the next record when it lies in the chunk and holds no quote,
  // and returns its field count; 0, having read nothing, otherwise.
  unsigned RecordInChunk();
  // Copies the record's fields so far, `current` last, into `spill`, and
  // returns `current` as it now is.
  FieldRef SpillFields(FieldRef current);
  unsigned Finish();
  void NoteTail();

  BlowfishCipher cipher;
  std::ifstream input;
  // The thread deciphering ahead, which reads `input` and uses `cipher`
  // from Open() until it is stopped; declared after them, so that it stops
  // before they go.
  std::unique_ptr<ChunksAhead> ahead;
  Deciphering deciphering;
  int32_t position = 0;
  int32_t size = 0;
  uint8_t buffer[kChunkSize] = {};
  std::vector<FieldRef> refs;
  std::string spill;
  std::vector<std::string_view> views;
  mutable std::vector<std::string> fieldValues;
  mutable bool valuesCurrent = false;
  CsvReaderOptions options;
  // The bytes that end a run of ordinary bytes, inside quotes and outside.
  bool stopsInQuotes[256] = {};
  bool stopsOutside[256] = {};
  OpenFailure failure = OpenFailure::kNone;
  bool ended = false;
  bool keepsTail = false;
  uint64_t bytesSeen = 0;
  uint8_t tail[kTailBytes] = {};
  std::size_t tailLength = 0;
};

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_ENCRYPTED_CSV_READER_H_
