#include "plugin/bounded_output_buffer.h"

#include <string>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Writes `text` through a buffer of `capacity` bytes (with sentinels behind
// it) and returns the count; `stored` receives the capacity's bytes.
int WriteThrough(const std::string& text, uint64_t capacity,
                 std::string& stored) {
  std::string memory(capacity + 4, '#');
  BoundedOutputBuffer output(memory.data(), capacity);
  for (char c : text) output.Put(c);
  output.Finish();
  EXPECT_EQ(memory.substr(capacity), "####") << "wrote past the capacity";
  stored = memory.substr(0, capacity);
  return output.Count();
}

TEST(BoundedOutputBufferTest, CountsAndTerminatesAtEveryCapacity) {
  const std::string text = "{\"a\":1}";  // 7 bytes
  struct Case {
    uint64_t capacity;
    int count;
    std::string stored;
  } cases[] = {
      {9, 8, std::string("{\"a\":1}\0#", 9)},
      {8, 8, std::string("{\"a\":1}\0", 8)},  // complete in capacity - 1
      {7, 7, std::string("{\"a\":1\0", 7)},   // last byte cut off
      {3, 7, std::string("{\"\0", 3)},
      {1, 7, std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    std::string stored;
    EXPECT_EQ(WriteThrough(text, c.capacity, stored), c.count);
    EXPECT_EQ(stored, c.stored);
  }
}

TEST(BoundedOutputBufferTest, NoRoomWritesNothingAndCountsTheLength) {
  BoundedOutputBuffer nothing(nullptr, 100);
  for (char c : std::string("abc")) nothing.Put(c);
  nothing.Finish();
  EXPECT_EQ(nothing.Count(), 3);

  char byte = '#';
  BoundedOutputBuffer zero(&byte, 0);
  zero.Put('a');
  zero.Finish();
  EXPECT_EQ(zero.Count(), 1);
  EXPECT_EQ(byte, '#');
}

}  // namespace
}  // namespace orvane
