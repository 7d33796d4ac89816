#include "support/allocation_counter.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

/// A store here is observable, so no optimiser may drop the allocation behind the pointer as
/// unused.
const void* volatile escaped = nullptr;

TEST(AllocationCounter, CountsOnlyTheCallingThread) {
  tessimor::test::AllocationScope scope;
  auto owned = std::make_unique<int>(7);
  escaped = owned.get();
  std::thread other([] {
    std::vector<int> elsewhere(100);
    escaped = elsewhere.data();
  });
  other.join();
  // One for the int, one for the thread's state; the other thread's vector is not ours.
  EXPECT_EQ(scope.allocations(), 2u);
}

TEST(AllocationCounter, SeesNoAllocationInPlainArithmetic) {
  double values[7] = {1, 2, 3, 4, 5, 6, 7};
  tessimor::test::AllocationScope scope;
  double sum = 0;
  for (double value : values) sum += value;
  EXPECT_EQ(sum, 28.0);
  EXPECT_EQ(scope.allocations(), 0u);
}

}  // namespace
