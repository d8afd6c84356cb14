#ifndef ORVANE_PLUGIN_BOUNDED_OUTPUT_BUFFER_H_
#define ORVANE_PLUGIN_BOUNDED_OUTPUT_BUFFER_H_

#include <cstddef>
#include <cstdint>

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
  char* destination;
  uint64_t capacity;
  uint64_t position = 0;
};

}  // namespace orvane

#endif  // ORVANE_PLUGIN_BOUNDED_OUTPUT_BUFFER_H_
