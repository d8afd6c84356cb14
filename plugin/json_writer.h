#ifndef ORVANE_PLUGIN_JSON_WRITER_H_
#define ORVANE_PLUGIN_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <rapidjson/writer.h>

#include "plugin/bounded_output_buffer.h"
#include "plugin/json_allocator.h"

namespace orvane {

// Room for the writer's stack of open containers, made before the writer
// (a base before its base): answers nest a few levels deep, so an answer
// costs no allocation for it.
struct JsonWriterStackRoom {
  JsonWriterStackRoom() : pool(bytes, sizeof bytes) {}
  JsonWriterStackRoom(const JsonWriterStackRoom&) = delete;
  JsonWriterStackRoom& operator=(const JsonWriterStackRoom&) = delete;

  alignas(std::max_align_t) char bytes[1024];
  JsonPoolAllocator pool;
};

// The compact writer every answer is written with, straight into the host's
// buffer. Nearly every text of an answer (names, codes, identifiers) has
// nothing to escape: those are copied whole, where the general writer
// tests and stores them byte by byte; the others it writes as ever, so the
// bytes are the same either way. Its stack of open containers throws when
// it cannot grow past its room.
class JsonWriter
    : private JsonWriterStackRoom,
      public rapidjson::Writer<BoundedOutputBuffer, rapidjson::UTF8<>,
                               rapidjson::UTF8<>, JsonPoolAllocator> {
 public:
  explicit JsonWriter(BoundedOutputBuffer& output)
      : JsonWriterStackRoom(), Writer(output, &pool) {}

  // A key or a string value.
  void Text(std::string_view text) {
    if (!Plain(text)) {
      String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
      return;
    }
    Prefix(rapidjson::kStringType);
    os_->Put('"');
    os_->Append(text.data(), text.size());
    os_->Put('"');
    EndValue(true);
  }

 private:
  // Whether the general writer would copy every byte as it is: it escapes
  // only quotes, backslashes and control characters. Eight bytes at a time,
  // the last eight overlapping the ones before.
  static bool Plain(std::string_view text) {
    const char* bytes = text.data();
    const std::size_t size = text.size();
    if (size < 8) {
      for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x20 || byte == '"' || byte == '\\') return false;
      }
      return true;
    }
    for (std::size_t at = 0;; at += 8) {
      if (at + 8 > size) at = size - 8;
      uint64_t word;
      std::memcpy(&word, bytes + at, 8);
      if (Escaped(word)) return false;
      if (at + 8 == size) return true;
    }
  }
  // Whether some byte of `word` is below 0x20, a quote or a backslash
  // (exact, as the test for a zero byte is).
  static bool Escaped(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    auto zeroIn = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    return ((word - kOnes * 0x20) & ~word & kHighs) != 0 ||
           zeroIn(word ^ (kOnes * '"')) || zeroIn(word ^ (kOnes * '\\'));
  }
};

inline void WriteKey(JsonWriter& writer, std::string_view key) {
  writer.Text(key);
}

inline void WriteString(JsonWriter& writer, std::string_view text) {
  writer.Text(text);
}

}  // namespace orvane

#endif  // ORVANE_PLUGIN_JSON_WRITER_H_
