// Wraps glibc's allocator entry points to count calls per thread. The program's own definitions
// take precedence over libc's for every caller, shared libraries included.

#include "support/malloc_counter.h"

#include <cerrno>
#include <cstddef>

namespace {

// Every malloc-family call made on a thread bumps a thread-local counter that thread_malloc_count
// reads. When the build counts, each replacement entry point increments it and then hands the
// request to glibc's own implementation, so subtracting two readings gives the calls in between.
thread_local std::uint64_t mallocs_on_this_thread = 0;

}  // namespace

namespace tessimor::test {

std::uint64_t thread_malloc_count() { return mallocs_on_this_thread; }

}  // namespace tessimor::test

#if TESSIMOR_MALLOC_COUNTED

extern "C" {

// glibc's internal entry points; forwarding to them rather than to malloc keeps the wrappers from
// calling themselves.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) noexcept {
  ++mallocs_on_this_thread;
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  ++mallocs_on_this_thread;
  return __libc_calloc(count, size);
}

void* realloc(void* memory, std::size_t size) noexcept {
  ++mallocs_on_this_thread;
  return __libc_realloc(memory, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  ++mallocs_on_this_thread;
  return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  ++mallocs_on_this_thread;
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** memory, std::size_t alignment, std::size_t size) noexcept {
  ++mallocs_on_this_thread;
  // A failed request still counts. For example, alignment 24 on a 64-bit build passes 24 % 8 but
  // 24 & 23 is 16, so it returns EINVAL.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* const block = __libc_memalign(alignment, size);
  // On failure `*memory` is left untouched.
  if (block == nullptr) return ENOMEM;
  *memory = block;
  return 0;
}

}  // extern "C"

#endif
