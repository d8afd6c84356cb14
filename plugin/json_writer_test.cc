/*
 * Drives one document through JsonWriter and through RapidJSON's own writer, each into a
 * BoundedOutputBuffer over equally filled memory, and requires the same bytes and the same count.
 * The first test varies the texts in a buffer large enough for the whole answer; the second keeps
 * the texts and varies the capacity.
 */
#include "plugin/json_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// What the general writer makes of the same calls, which the answer's
// bytes must match: an object of each text as a key and as a value, and an
// array of them.
template <typename Writer, typename WriteText>
void WriteDocument(Writer& writer, const std::vector<std::string>& texts,
                   WriteText&& text) {
  writer.StartObject();
  for (const std::string& each : texts) {
    // The first call lands as the member's key and the second as its value, so names and values
    // stay paired as the writer requires.
    text(writer, each);
    text(writer, each);
  }
  text(writer, std::string("List"));
  writer.StartArray();
  for (const std::string& each : texts) text(writer, each);
  writer.EndArray();
  writer.EndObject();
}

std::string Written(bool fast, const std::vector<std::string>& texts,
                    uint64_t capacity, int& count) {
  // The four '#' past the capacity are returned too, so comparing results also shows a write
  // beyond the buffer or a difference in the bytes left untouched.
  std::string memory(capacity + 4, '#');
  BoundedOutputBuffer output(memory.data(), capacity);
  if (fast) {
    JsonWriter writer(output);
    WriteDocument(writer, texts, [](JsonWriter& to, const std::string& text) {
      to.Text(text);
    });
  } else {
    rapidjson::Writer<BoundedOutputBuffer> writer(output);
    WriteDocument(writer, texts, [](auto& to, const std::string& text) {
      to.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    });
  }
  output.Finish();
  count = output.Count();
  return memory;
}

TEST(JsonWriterTest, WritesTheBytesOfTheGeneralWriter) {
  std::vector<std::string> texts = {
      "",
      "A",
      "AB",
      "ABC",
      "SSL17A",
      "E000000001-1",
      "DominantServiceLine",
      "a text longer than sixteen bytes",
      std::string("nul\0inside", 10),
      "tab\there",
      "\x1f",
      "quote\"",
      "back\\slash",
      "\"",
      "\\",
      "seven\"8",
      "eight..\"",
      "........\n",
      "caf\xc3\xa9",
      "\xff\xfe bytes that are no UTF-8",
      "\x7f delete",
      " !#$%&'()*+,-./0123456789:;<=>?@[]^_`{|}~"};
  // Every position of every kind of escaped byte, in texts of 1 to 20.
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      // Space (0x20) and '~' need no escape: they border the escaped range and keep the whole copy
      // in play. Length 20 is tested as words at 0, 8 and 12, the last overlapping.
      for (char special : {'"', '\\', '\n', '\0', '\x1f', ' ', '~'}) {
        std::string text(length, 'x');
        text[at] = special;
        texts.push_back(text);
      }
    }
  }
  int expectedCount = 0;
  int count = 0;
  const std::string expected = Written(false, texts, 1 << 20, expectedCount);
  EXPECT_EQ(Written(true, texts, 1 << 20, count), expected);
  EXPECT_EQ(count, expectedCount);
}

TEST(JsonWriterTest, CutsAnAnswerThatDoesNotFitWhereTheGeneralWriterDoes) {
  const std::vector<std::string> texts = {
      "Id",     "S0000000001",       "ServiceLine",
      "SSL07B", "a \"quoted\" text", "the longest text of this answer"};
  int fullCount = 0;
  Written(false, texts, 1 << 12, fullCount);
  // The full count includes the NUL: for an answer of L bytes it is L + 1. Capacity L therefore
  // loses its last byte to the NUL, L + 1 just fits, and L + 3 leaves room over.
  for (int capacity = 0; capacity <= fullCount + 2; ++capacity) {
    SCOPED_TRACE(capacity);
    int expectedCount = 0;
    int count = 0;
    const std::string expected =
        Written(false, texts, static_cast<uint64_t>(capacity), expectedCount);
    EXPECT_EQ(Written(true, texts, static_cast<uint64_t>(capacity), count),
              expected);
    EXPECT_EQ(count, expectedCount);
  }
}

}  // namespace
}  // namespace orvane
