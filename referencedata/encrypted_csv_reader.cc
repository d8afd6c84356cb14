#include "referencedata/encrypted_csv_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "referencedata/side_task.h"

namespace orvane {
namespace {

// The bytes of a chunk of `size` bytes that lie in its whole blocks.
std::size_t WholeBlocks(int32_t size) {
  return static_cast<std::size_t>(size) & ~std::size_t{7};
}

// Deciphers in place the partial block that a chunk of `size` bytes at
// `chunk` ends with, if any: with the bytes that follow it there.
void DecipherPartialBlock(const BlowfishCipher& cipher, uint8_t* chunk,
                          int32_t size) {
  const std::size_t whole = WholeBlocks(size);
  if (whole == static_cast<std::size_t>(size)) return;
  cipher.Decipher(chunk + whole, chunk + whole,
                  static_cast<std::size_t>(size) - whole);
}

// Reads the next chunk of `input` into `into` and deciphers its whole
// blocks in place; the bytes read, 0 once the file has ended or cannot be
// read.
int32_t ReadChunk(std::ifstream& input, const BlowfishCipher& cipher,
                  uint8_t* into) {
  if (!input.is_open() || !input.good()) return 0;
  input.read(reinterpret_cast<char*>(into), EncryptedCsvReader::kChunkSize);
  const auto size = static_cast<int32_t>(input.gcount());
  if (size > 0) cipher.Decipher(into, into, WholeBlocks(size));
  return size;
}

}  // namespace

// Reads and deciphers a file's chunks on a thread of its own into a ring of
// a few chunks, which the reader takes in order. A chunk is read and
// deciphered by the same ReadChunk() as Refill() uses on one thread, and a
// last partial block, which is deciphered with the bytes after it, only
// once it is in the reader's buffer, after what the chunk before left
// there: so the reader sees the same bytes either way, even of a file whose
// length is not a multiple of the block. Each side sleeps only when the ring is
// full (empty) and is woken only when it is half empty (holds a quarter of it,
// or the file's end), so that a file costs a handful of wake-ups, not one per
// chunk.
class EncryptedCsvReader::ChunksAhead {
 public:
  ChunksAhead(std::ifstream& file, const BlowfishCipher& key)
      : input(file),
        cipher(key),
        ring(std::make_unique<Chunk[]>(kRing)),
        worker([this] { Run(); }) {}

  ~ChunksAhead() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stopping = true;
    }
    freed.notify_one();
    worker.join();
  }

  ChunksAhead(const ChunksAhead&) = delete;
  ChunksAhead& operator=(const ChunksAhead&) = delete;

  // Copies the next chunk into `into` and returns its size; 0 once the
  // file has ended.
  int32_t Next(uint8_t* into) {
    std::unique_lock<std::mutex> hold(lock);
    if (taken == filledCount && !ended) {
      readerWaiting = true;
      filled.wait(hold, [this] { return taken != filledCount || ended; });
      readerWaiting = false;
    }
    if (taken == filledCount) return 0;
    const Chunk& chunk = ring[taken % kRing];
    hold.unlock();
    // The chunk is the reader's until `taken` passes it.
    std::memcpy(into, chunk.bytes, static_cast<std::size_t>(chunk.size));
    const int32_t given = chunk.size;
    DecipherPartialBlock(cipher, into, given);
    hold.lock();
    ++taken;
    const bool wake = workerWaiting && filledCount - taken <= kRing / 2;
    hold.unlock();
    if (wake) freed.notify_one();
    return given;
  }

 private:
  static constexpr uint64_t kRing = 16;

  struct Chunk {
    uint8_t bytes[kChunkSize];
    int32_t size = 0;
  };

  void Run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock);
        if (filledCount - taken == kRing && !stopping) {
          workerWaiting = true;
          freed.wait(hold, [this] {
            return stopping || filledCount - taken <= kRing / 2;
          });
          workerWaiting = false;
        }
        if (stopping) return;
      }
      // Slots from `filledCount` on are the worker's until it counts them.
      Chunk& chunk = ring[filledCount % kRing];
      chunk.size = ReadChunk(input, cipher, chunk.bytes);
      // Only a full chunk can have more data behind it.
      const bool last = chunk.size != kChunkSize;
      bool wake = false;
      {
        std::lock_guard<std::mutex> hold(lock);
        ++filledCount;
        ended = last;
        // A reader that waits is faster than the deciphering: it is woken
        // for a few chunks at once rather than for each.
        wake = readerWaiting && (last || filledCount - taken >= kRing / 4);
      }
      if (wake) filled.notify_one();
      if (last) return;
    }
  }

  std::ifstream& input;
  const BlowfishCipher& cipher;
  std::unique_ptr<Chunk[]> ring;
  std::mutex lock;
  std::condition_variable filled;
  std::condition_variable freed;
  // Chunks filled and taken since the start; under `lock`.
  uint64_t filledCount = 0;
  uint64_t taken = 0;
  bool ended = false;
  bool stopping = false;
  bool readerWaiting = false;
  bool workerWaiting = false;
  // Last, so that everything it uses exists when it starts.
  std::thread worker;
};

EncryptedCsvReader::EncryptedCsvReader(Deciphering where)
    : deciphering(where) {}

EncryptedCsvReader::~EncryptedCsvReader() = default;

bool EncryptedCsvReader::Open(const std::string& path, std::string_view key,
                              const CsvReaderOptions& readerOptions) {
  failure = OpenFailure::kUnreadable;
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
  if (refused || !input.is_open() || input.fail()) {
    if (refused) {
      failure = std::filesystem::is_directory(status)
                    ? OpenFailure::kFolder
                    : OpenFailure::kNotRegularFile;
    } else if (status.type() == std::filesystem::file_type::not_found) {
      failure = OpenFailure::kMissing;
    }
    return false;
  }
  failure = OpenFailure::kNone;
  // On one core the thread ahead could only take turns with this one.
  if (deciphering == Deciphering::kAhead && CoresToSpare()) {
    try {
      ahead = std::make_unique<ChunksAhead>(input, cipher);
    } catch (const std::system_error&) {
      // No thread to be had: the chunks are deciphered as they are needed.
      ahead.reset();
    }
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
  if (ahead) {
    size = ahead->Next(buffer);
  } else {
    size = ReadChunk(input, cipher, buffer);
    DecipherPartialBlock(cipher, buffer, size);
  }
  if (keepsTail) NoteTail();
  return size > 0;
}

void EncryptedCsvReader::NoteTail() {
  const auto read = static_cast<std::size_t>(size);
  bytesSeen += read;
  if (read >= kTailBytes) {
    std::memcpy(tail, buffer + read - kTailBytes, kTailBytes);
    tailLength = kTailBytes;
    return;
  }
  const std::size_t kept = std::min(tailLength, kTailBytes - read);
  std::memmove(tail, tail + tailLength - kept, kept);
  std::memcpy(tail + kept, buffer, read);
  tailLength = kept + read;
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

unsigned EncryptedCsvReader::RecordInChunk() {
  const char* bytes = reinterpret_cast<const char*>(buffer);
  int32_t at = position;
  int32_t start = at;
#if defined(__SSE2__)
  // Fields are a few bytes long: sixteen bytes tested at once usually hold
  // the field's end, found without a branch per byte.
  const __m128i quotes = _mm_set1_epi8(options.quote);
  const __m128i delimiters = _mm_set1_epi8(options.delimiter);
  const __m128i newlines = _mm_set1_epi8('\n');
#endif
  for (;;) {
#if defined(__SSE2__)
    for (; at + 16 <= size; at += 16) {
      const __m128i block =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + at));
      const __m128i stops =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quotes),
                                    _mm_cmpeq_epi8(block, delimiters)),
                       _mm_cmpeq_epi8(block, newlines));
      const auto found = static_cast<unsigned>(_mm_movemask_epi8(stops));
      if (found != 0) {
        at += __builtin_ctz(found);
        break;
      }
    }
#endif
    while (at < size && !stopsOutside[buffer[at]]) ++at;
    // A record that goes on into the next chunk, or has a quote, is read
    // byte run by byte run from its start.
    if (at >= size || bytes[at] == options.quote) {
      views.clear();
      return 0;
    }
    views.emplace_back(bytes + start, static_cast<std::size_t>(at - start));
    if (bytes[at++] != options.delimiter) {
      position = at;
      return static_cast<unsigned>(views.size());
    }
    start = at;
  }
}

// One function for the whole state machine of quoting, fields and chunk
// ends: every record of every load passes through it, and its state lives
// in locals the compiler keeps in registers.
unsigned EncryptedCsvReader::NextRecord() {
  refs.clear();
  views.clear();
  spill.clear();
  valuesCurrent = false;
  // Most records lie whole in the chunk and quote nothing: their fields are
  // views of it, found in one pass.
  if (const unsigned count = RecordInChunk()) return count;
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
  ended = true;
  if (length == 0) {
    refs.clear();
    return 0;
  }
  keep();
  return Finish();
}

}  // namespace orvane
