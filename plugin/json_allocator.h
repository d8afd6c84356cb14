#ifndef ORVANE_PLUGIN_JSON_ALLOCATOR_H_
#define ORVANE_PLUGIN_JSON_ALLOCATOR_H_

#include <cstddef>
#include <cstdlib>
#include <new>

#include <rapidjson/allocators.h>
#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/reader.h>

namespace orvane {

// RapidJSON's own allocator answers a failed allocation with a null pointer,
// and its parser's and writer's stacks then write through it: with the
// address space exhausted a request crashed the host. This one throws
// std::bad_alloc instead, so running out of memory ends the one call that
// needed it (every entry point catches it) and leaves the process as it was.
// The same interface and behaviour as rapidjson::CrtAllocator otherwise.
class ThrowingJsonAllocator {
 public:
  static const bool kNeedFree = true;

  void* Malloc(std::size_t size) {
    if (size == 0) return nullptr;
    void* memory = std::malloc(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
  }
  void* Realloc(void* original, std::size_t /*originalSize*/,
                std::size_t newSize) {
    if (newSize == 0) {
      std::free(original);
      return nullptr;
    }
    void* memory = std::realloc(original, newSize);
    // The original block stays valid and owned by its stack.
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
  }
  static void Free(void* memory) { std::free(memory); }
};

// Pools whose chunks come from the throwing allocator: a chunk that cannot
// be had throws rather than handing the document a null pointer.
using JsonPoolAllocator = rapidjson::MemoryPoolAllocator<ThrowingJsonAllocator>;

// The reader, and the document with its value pool and parse stack, that
// every JSON text of the module and of the tools is read with.
using JsonReader =
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>,
                             ThrowingJsonAllocator>;
using JsonDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, JsonPoolAllocator,
                               ThrowingJsonAllocator>;
using JsonValue = rapidjson::GenericValue<rapidjson::UTF8<>, JsonPoolAllocator>;

}  // namespace orvane

#endif  // ORVANE_PLUGIN_JSON_ALLOCATOR_H_
