#include "referencedata/pointer_numbers.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Addresses as the loaders' nodes give them: one after another, a few
// bytes apart, and a table filled to the most it was made for.
TEST(PointerNumbersTest, FindsEveryNumberItWasGivenAndNoOther) {
  for (const std::size_t count : {1u, 7u, 8u, 9u, 1000u, 4096u}) {
    SCOPED_TRACE(count);
    std::vector<int64_t> values(count + 1);
    PointerNumbers<int64_t, int32_t> numbers(count, -1);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(numbers.For(&values[i]), -1);
      numbers.For(&values[i]) = static_cast<int32_t>(i * 3);
    }
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(numbers.Find(&values[i]), static_cast<int32_t>(i * 3));
    }
    EXPECT_EQ(numbers.Find(&values[count]), -1);
    EXPECT_EQ(numbers.Find(nullptr), -1);
  }
}

TEST(PointerNumbersTest, TheNullAddressHasANumberOfItsOwn) {
  int64_t value = 0;
  PointerNumbers<int64_t, uint32_t> numbers(1, UINT32_MAX);
  numbers.For(nullptr) = 5;
  numbers.For(&value) = 6;
  EXPECT_EQ(numbers.Find(nullptr), 5u);
  EXPECT_EQ(numbers.Find(&value), 6u);
}

}  // namespace
}  // namespace orvane
