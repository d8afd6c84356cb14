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

// The limit stands in for the 32-bit count's: an answer of the limit's
// length is whole whatever the capacity, one byte more throws, also when
// the buffer could have held it. Before, the count saturated and a buffer
// larger than the count took a truncated answer for a whole one.
TEST(BoundedOutputBufferTest, AnAnswerPastTheLimitThrowsAtAnyCapacity) {
  for (uint64_t capacity :
       {uint64_t{4}, uint64_t{10}, uint64_t{11}, uint64_t{12}, uint64_t{100}}) {
    SCOPED_TRACE(capacity);
    std::string memory(capacity, '#');
    BoundedOutputBuffer fits(memory.data(), capacity, 10);
    for (int i = 0; i < 10; ++i) fits.Put('a');
    fits.Finish();
    EXPECT_EQ(fits.Count(), capacity > 10 ? 11 : 10);

    BoundedOutputBuffer over(memory.data(), capacity, 10);
    for (int i = 0; i < 10; ++i) over.Put('a');
    EXPECT_THROW(over.Put('a'), AnswerTooLong);
    over.Abandon();
    EXPECT_EQ(memory[0], '\0');
  }
}

// Texts copied whole meet the same limit as bytes put one by one.
TEST(BoundedOutputBufferTest, AppendMeetsTheLimitToo) {
  for (uint64_t capacity : {uint64_t{4}, uint64_t{10}, uint64_t{100}}) {
    SCOPED_TRACE(capacity);
    std::string memory(capacity, '#');
    BoundedOutputBuffer fits(memory.data(), capacity, 10);
    fits.Append("abcdef", 6);
    fits.Append("ghij", 4);
    fits.Finish();
    EXPECT_EQ(fits.Count(), capacity > 10 ? 11 : 10);

    BoundedOutputBuffer over(memory.data(), capacity, 10);
    over.Append("abcdef", 6);
    EXPECT_THROW(over.Append("ghijk", 5), AnswerTooLong);
  }
}

TEST(BoundedOutputBufferTest, TheDefaultLimitIsWhatTheCountCanReport) {
  EXPECT_EQ(kMaxAnswerLength + 1, uint64_t{INT32_MAX});
}

}  // namespace
}  // namespace orvane
