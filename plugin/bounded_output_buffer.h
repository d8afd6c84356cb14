#ifndef ORVANE_PLUGIN_BOUNDED_OUTPUT_BUFFER_H_
#define ORVANE_PLUGIN_BOUNDED_OUTPUT_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane {

// Byte sink over a host buffer for the JSON writer: stores what fits, counts
// everything, and never fails, so one pass always learns the full length.
class BoundedOutputBuffer {
 public:
  using Ch = char;

  // A null `destination` is treated as a buffer of capacity 0.
  BoundedOutputBuffer(char* hostBuffer, uint64_t hostCapacity)
      : destination(hostBuffer),
        capacity(hostBuffer == nullptr ? 0 : hostCapacity) {}

  void Put(char byte) {
    if (position < capacity) destination[position] = byte;
    ++position;
  }
  // Put() of each of the `length` bytes at `bytes`.
  void Append(const char* bytes, std::size_t length) {
    if (position < capacity) {
      const uint64_t room = capacity - position;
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

  // The count reported to the host, saturated to the 32-bit range.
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
  uint64_t position = 0;
};

}  // namespace orvane

#endif  // ORVANE_PLUGIN_BOUNDED_OUTPUT_BUFFER_H_
