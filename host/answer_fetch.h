#ifndef ORVANE_HOST_ANSWER_FETCH_H_
#define ORVANE_HOST_ANSWER_FETCH_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::host {

// The first room offered for an answer: large enough for typical answers,
// and above the 256 bytes below which CS_Process refuses a buffer.
constexpr std::size_t kFirstAnswerCapacity = 64 * 1024;

// What FetchCounted made of one answer.
enum class Fetched {
  // The buffer holds the whole answer; `length` says how long it is.
  Whole,
  // The writer answered 0 or less (it refused the buffer, or failed inside),
  // or two calls for the same answer disagreed on its length.
  NoAnswer,
  // The count is saturated: the answer is longer than a count can report.
  Uncounted,
  // The answer is longer than the caller accepts; `length` says how long.
  TooLong
};

// Fetches one answer of the counted-buffer protocol of CS_Process and
// CS_GetSchema: `write(char* buffer, uint64_t capacity)` is one such call,
// and returns the count. With L the answer's length, a count below the
// capacity is L + 1 (the whole answer and its NUL); otherwise the count is
// L, except that an answer of capacity - 1 bytes, which fits, also reports
// the capacity. So the first call offers `buffer` (grown to at least
// kFirstAnswerCapacity) and, when the count does not show the answer whole,
// the second offers room for exactly the longest answer the count allows and
// its NUL, whose count then always shows it whole: never more than two calls.
//
// An answer of up to `maxLength` bytes is taken; a longer one is TooLong,
// and is not fetched at all when the first count already shows it. On
// Whole, `buffer` holds the answer followed by a NUL, whatever the writer
// left after it, for a caller to read it in place. Throws only what growing
// `buffer` throws.
template <typename Write>
Fetched FetchCounted(Write&& write, std::vector<char>& buffer,
                     uint64_t maxLength, uint64_t& length) {
  if (buffer.size() < kFirstAnswerCapacity) buffer.resize(kFirstAnswerCapacity);
  const uint64_t offered = buffer.size();
  const int first = write(buffer.data(), offered);
  if (first <= 0) return Fetched::NoAnswer;
  const auto counted = static_cast<uint64_t>(first);
  if (counted < offered) {
    length = counted - 1;
  } else {
    if (counted > offered) {
      if (first == INT_MAX) return Fetched::Uncounted;
      if (counted > maxLength) {
        length = counted;
        return Fetched::TooLong;
      }
    }
    // `counted` is the longest the answer can be: its own length above the
    // capacity, and at the capacity either that or one byte less.
    buffer.clear();
    buffer.resize(static_cast<std::size_t>(counted) + 1);
    const int second = write(buffer.data(), uint64_t{buffer.size()});
    if (second <= 0 || static_cast<uint64_t>(second) > buffer.size()) {
      return Fetched::NoAnswer;
    }
    length = static_cast<uint64_t>(second) - 1;
  }
  buffer[static_cast<std::size_t>(length)] = '\0';
  return length > maxLength ? Fetched::TooLong : Fetched::Whole;
}

}  // namespace orvane::host

#endif  // ORVANE_HOST_ANSWER_FETCH_H_
