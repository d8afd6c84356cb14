#ifndef ORVANE_PLUGIN_BOUNDED_OUTPUT_BUFFER_H_
#define ORVANE_PLUGIN_BOUNDED_OUTPUT_BUFFER_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

namespace orvane {

// The longest answer the 32-bit count can report: a complete answer of L
// bytes is reported as L + 1, which must not pass INT32_MAX.
constexpr uint64_t kMaxAnswerLength = uint64_t{INT32_MAX} - 1;

// Thrown by BoundedOutputBuffer::Put (and Append) for the byte that makes
// an answer longer than its limit. The call that was writing answers 0.
struct AnswerTooLong : std::exception {
  const char* what() const noexcept override {
    return "the answer is longer than the count can report";
  }
};

// Byte sink over a host buffer for the JSON writer: stores what fits and
// counts everything, so one pass learns the full length. An answer longer
// than `limit` bytes cannot be counted: the byte after the limit throws
// AnswerTooLong, so measuring such an answer costs no more than writing the
// limit, and no truncated answer is ever reported as whole.
class BoundedOutputBuffer {
 public:
  using Ch = char;

  // A null `destination` is treated as a buffer of capacity 0.
  BoundedOutputBuffer(char* hostBuffer, uint64_t hostCapacity,
                      uint64_t lengthLimit = kMaxAnswerLength)
      : destination(hostBuffer),
        capacity(hostBuffer == nullptr ? 0 : hostCapacity),
        storable(capacity < lengthLimit ? capacity : lengthLimit),
        limit(lengthLimit) {}

  void Put(char byte) {
    if (position < storable) {
      destination[position] = byte;
    } else if (position >= limit) {
      throw AnswerTooLong();
    }
    ++position;
  }
  // Put() of each of the `length` bytes at `bytes`, the limit included:
  // bytes that would pass it throw before any of them is stored.
  void Append(const char* bytes, std::size_t length) {
    if (length > limit - position) throw AnswerTooLong();
    if (position < storable) {
      const uint64_t room = storable - position;
      Copy(destination + position, bytes,
           length < room ? length : static_cast<std::size_t>(room));
    }
    position += length;
  }
  void Flush() {}

  // Ends the text with a NUL: after it when it fits (and counts the NUL),
  // else over the last byte. With no room at all, writes nothing.
  void Finish() {
    if (position < capacity) {
      destination[position] = '\0';
      ++position;
    } else if (capacity > 0) {
      destination[capacity - 1] = '\0';
    }
  }

  // Leaves an empty text where an answer was being written: for a call
  // that fails after the buffer was accepted.
  void Abandon() {
    if (capacity > 0) destination[0] = '\0';
  }

  // The count reported to the host; within the 32-bit range by the limit
  // (saturated all the same, should a caller pass a larger limit).
  int Count() const {
    return position > static_cast<uint64_t>(INT32_MAX)
               ? INT32_MAX
               : static_cast<int>(position);
  }

 private:
  // Most texts of an answer are a few bytes long: copied in two
  // overlapping moves of a fixed size, with no call.
  static void Copy(char* to, const char* from, std::size_t length) {
    if (length > 16) {
      std::memcpy(to, from, length);
    } else if (length >= 8) {
      Move<8>(to, from, length);
    } else if (length >= 4) {
      Move<4>(to, from, length);
    } else if (length > 0) {
      to[0] = from[0];
      to[length / 2] = from[length / 2];
      to[length - 1] = from[length - 1];
    }
  }
  template <std::size_t kSize>
  static void Move(char* to, const char* from, std::size_t length) {
    char head[kSize];
    char tail[kSize];
    std::memcpy(head, from, kSize);
    std::memcpy(tail, from + length - kSize, kSize);
    std::memcpy(to, head, kSize);
    std::memcpy(to + length - kSize, tail, kSize);
  }

  char* destination;
  uint64_t capacity;
  uint64_t storable;
  uint64_t limit;
  uint64_t position = 0;
};

}  // namespace orvane

#endif  // ORVANE_PLUGIN_BOUNDED_OUTPUT_BUFFER_H_
