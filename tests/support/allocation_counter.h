#pragma once

#include <cstdint>

namespace tessimor::test {

/// Number of global operator new calls made so far by the calling thread. Only counts in
/// programs linked with the tessimor_allocation_counter library, which replaces operator new.
std::uint64_t thread_allocation_count();

/// Counts the calling thread's heap allocations from construction on.
class AllocationScope {
 public:
  AllocationScope() : start_(thread_allocation_count()) {}
  /// Allocations made by this thread since construction.
  std::uint64_t allocations() const { return thread_allocation_count() - start_; }

 private:
  std::uint64_t start_;
};

}  // namespace tessimor::test
