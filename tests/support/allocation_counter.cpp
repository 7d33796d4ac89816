/*
 * Replaces every global operator new form with one that adds one to a thread-local counter and
 * then takes memory from malloc, or from aligned_alloc when the alignment is above max_align_t.
 * Every operator delete form hands the memory back to free. thread_allocation_count reads the
 * counter, so a test compares two readings taken on the same thread.
 */
#include "support/allocation_counter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local std::uint64_t allocations_on_this_thread = 0;

void* counted_allocate(std::size_t size, std::size_t alignment) {
  // The count rises before the memory is taken, so a request that then fails still counts.
  ++allocations_on_this_thread;
  // A zero-byte request must still yield a distinct non-null pointer, so it is served as one byte.
  if (size == 0) size = 1;
  // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up: 20
  // bytes at alignment 64 gives (20 + 63) / 64 * 64 = 64.
  void* memory =
      alignment <= alignof(std::max_align_t)
          ? std::malloc(size)
          : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

namespace tessimor::test {

std::uint64_t thread_allocation_count() { return allocations_on_this_thread; }

}  // namespace tessimor::test

void* operator new(std::size_t size) { return counted_allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return counted_allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted_allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted_allocate(size, static_cast<std::size_t>(alignment));
}
// The nothrow forms count the same way but return null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_allocate(size, alignof(std::max_align_t));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// malloc and aligned_alloc memory both go back through free, so every delete form ignores the size
// and alignment it is given.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
