#ifndef ORVANE_TESTS_SUPPORT_FAILING_ALLOCATION_H_
#define ORVANE_TESTS_SUPPORT_FAILING_ALLOCATION_H_

// Allocation failure on demand, for the programs that show what running out
// of memory does: while `failAt` is 0 or more, the allocation it counts down
// to fails (the throwing forms throw std::bad_alloc), as when the address
// space runs out. The header replaces the program's operator new and delete,
// so include it in exactly one file of a program.

#include <cstdlib>
#include <new>

namespace orvane::testing {

inline thread_local long failAt = -1;

namespace failing_allocation {
inline void* Allocate(std::size_t size) {
  if (failAt >= 0 && failAt-- == 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
inline void* AllocateOrThrow(std::size_t size) {
  if (void* memory = Allocate(size)) return memory;
  throw std::bad_alloc();
}
}  // namespace failing_allocation

}  // namespace orvane::testing

// Every form that pairs with another is replaced, all over malloc and free,
// so that nothing the program allocates is freed by another allocator
// (AddressSanitizer checks that new and free are not mixed).
void* operator new(std::size_t size) {
  return orvane::testing::failing_allocation::AllocateOrThrow(size);
}
void* operator new[](std::size_t size) {
  return orvane::testing::failing_allocation::AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return orvane::testing::failing_allocation::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return orvane::testing::failing_allocation::Allocate(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

#endif  // ORVANE_TESTS_SUPPORT_FAILING_ALLOCATION_H_
