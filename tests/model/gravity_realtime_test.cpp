// The worker's gravity query allocates nothing. Its own program: the allocation counters replace
// the global allocation functions.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <random>

#include "model/model_test_support.h"
#include "model/robot_model.h"
#include "support/allocation_counter.h"
#include "support/malloc_counter.h"

namespace tessimor {
namespace {

TEST(RobotModel_GravityRealtime, AllocatesNothingAndEqualsGravity) {
  std::mt19937_64 random(11);
  for (unsigned side : {0u, 1u}) {
    RobotModel model(test::kProduct, side, false);
    std::array<test::Joints, 8> samples;
    for (test::Joints& q : samples) q = test::random_joints(model, random);
    std::array<std::array<double, 7>, 8> torques{};
    {
      test::AllocationScope allocations;
      test::MallocScope mallocs;
      for (std::size_t i = 0; i < samples.size(); ++i)
        model.gravity_realtime(samples[i], torques[i]);
      EXPECT_EQ(allocations.allocations(), 0u);
      EXPECT_EQ(mallocs.mallocs(), 0u);
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
      std::array<double, 7> expected{};
      model.gravity(samples[i].data(), 7, expected.data(), 7);
      EXPECT_EQ(torques[i], expected);
    }
  }
}

// The check above is only as good as the counters: Eigen's heap vectors bypass operator new.
TEST(RobotModel_GravityRealtime, CountersSeeEigenHeapVectors) {
  if (!test::kMallocCounted) GTEST_SKIP() << "malloc belongs to the sanitizer in this build";
  test::AllocationScope allocations;
  test::MallocScope mallocs;
  Eigen::VectorXd const heap_vector = Eigen::VectorXd::Zero(7);
  EXPECT_EQ(heap_vector.size(), 7);
  EXPECT_EQ(allocations.allocations(), 0u);
  EXPECT_EQ(mallocs.mallocs(), 1u);
}

}  // namespace
}  // namespace tessimor
