#pragma once

#include <cstdint>

// Sanitizer builds own malloc themselves, so there the counter must not wrap it. GCC announces
// them with __SANITIZE_*__ macros, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSIMOR_MALLOC_COUNTED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSIMOR_MALLOC_COUNTED 0
#endif
#endif
#ifndef TESSIMOR_MALLOC_COUNTED
#define TESSIMOR_MALLOC_COUNTED 1
#endif

namespace tessimor::test {

/// True when this build counts malloc calls. In sanitizer builds the counter stays at zero and
/// only the operator-new count (allocation_counter.h) is meaningful.
inline constexpr bool kMallocCounted = TESSIMOR_MALLOC_COUNTED == 1;

/// malloc-family calls (malloc, calloc, realloc, aligned allocation) made so far by the calling
/// thread. Catches what bypasses operator new, such as Eigen's heap matrices. Only counts in
/// programs linked with the tessimor_malloc_counter library, and only when kMallocCounted.
std::uint64_t thread_malloc_count();

/// Counts the calling thread's malloc-family calls from construction on.
class MallocScope {
 public:
  MallocScope() : start_(thread_malloc_count()) {}
  /// Calls made by this thread since construction.
  std::uint64_t mallocs() const { return thread_malloc_count() - start_; }

 private:
  std::uint64_t start_;
};

}  // namespace tessimor::test
