// Dual-arm point-to-point targets: argument refusals, both arms solved in their order, product
// limits, the time budget, and both model mutexes free afterwards.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "product/cartesian_fixture.h"
#include "product/cartesian_test_support.h"
#include "product/product_cartesian.h"

namespace tessimor {
namespace {

using test::error_text;
using test::invalid_argument_text;
using test::shifted;
using Clock = std::chrono::steady_clock;

// A fresh fixture object is built for each test, so each test gets new resources from
// make_vesko_resources and a new home reference; the limit and reference changes made below do not
// reach other tests.
class CartesianDual : public test::PlanningFixture, public ::testing::Test {
 protected:
  // The budget is turned into an absolute steady_clock deadline at the moment of the call, so a
  // zero budget gives a deadline that has already arrived when the solver starts.
  std::array<float, 14> solve(float const* left, float const* right,
                              Clock::duration budget = std::chrono::seconds(5),
                              TessimorControlMode mode = TESSIMOR_CONTROL_MODE_PV) {
    return solve_dual_point_to_point_targets_from_reference(*resources, mode, reference, left,
                                                            right, Clock::now() + budget);
  }

  // The six floats of `side`'s tool pose at the reference with joint `joint` turned by `delta`.
  std::array<float, 6> target_with(unsigned side, std::size_t joint, double delta) const {
    // Side 0 takes kHome[0..6] and side 1 takes kHome[7..13]; `joint` indexes within that arm, so
    // it runs from 0 to 6.
    test::ArmJoints q = test::arm_of(test::kHome, side);
    q[joint] += delta;
    return test::pose_floats(tool_pose(side, q));
  }

  // try_lock succeeds only while no one holds the mutex, and the unlock right after leaves it as
  // it was; a failing ASSERT returns from this helper only, not from the calling test.
  void expect_mutexes_free() {
    for (std::mutex& mutex : resources->model_mutexes) {
      ASSERT_TRUE(mutex.try_lock());
      mutex.unlock();
    }
  }
};

TEST_F(CartesianDual, SolvesLeftIntoTheFirstSevenAndRightIntoTheLast) {
  std::array<float, 6> const left = target_with(0, 2, 0.1);
  std::array<float, 6> const right = target_with(1, 4, -0.1);
  std::array<float, 14> const q = solve(left.data(), right.data());
  for (unsigned side : {0U, 1U}) {
    // arm_of reads q[7*side] to q[7*side+6], so this checks that the left result sits in the first
    // seven floats and the right result in the last seven.
    TessimorRobotPose const reached = tool_pose(side, test::arm_of(q, side));
    std::array<float, 6> const expected = side == 0 ? left : right;
    // Only position is compared; orientation is left unchecked here.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(reached.position[i], expected[i], 1e-4);
    // Each target came from a 0.1 rad turn of one joint, so a solution within 0.2 rad of home per
    // joint shows that the search stayed on the home branch.
    for (std::size_t j = 0; j < 7; ++j)
      EXPECT_NEAR(q[7 * side + j], test::kHome[7 * side + j], 0.2);
  }
  expect_mutexes_free();
}

TEST_F(CartesianDual, ArgumentsAreRefusedBeforeAnySearch) {
  std::array<float, 6> const here = reference_floats(0);
  // Both targets are also null here, yet the mode message is expected, so the mode is checked
  // before the target pointers.
  EXPECT_EQ(invalid_argument_text([&] {
              solve(nullptr, nullptr, std::chrono::seconds(1), static_cast<TessimorControlMode>(0));
            }),
            "product inverse kinematics mode is invalid");
  EXPECT_EQ(invalid_argument_text([&] { solve(here.data(), nullptr); }),
            "dual point-to-point requires both left and right target poses");
  // With the accelerations gone the reference is incomplete; this is a runtime_error, not an
  // invalid_argument, and it is reached only after both pointers pass.
  reference.accelerations.clear();
  EXPECT_EQ(error_text<std::runtime_error>([&] { solve(here.data(), here.data()); }),
            "dual point-to-point requires a complete current planned reference");
}

TEST_F(CartesianDual, ProductLimitsAreInclusiveAndNameTheJoint) {
  std::array<float, 6> const left = reference_floats(0);
  std::array<float, 6> const right = reference_floats(1);
  // The reference reaches both poses at once, so the results are the reference's own values.
  resources->joints[10].upper_limit = test::kHome[10];
  EXPECT_EQ(solve(left.data(), right.data())[10], test::kHome[10]);

  // With the upper limit at 1.0, below the home value 1.2, the same solve is refused, and the
  // message prints both the value and the allowed range.
  resources->joints[10].upper_limit = 1.0F;
  EXPECT_EQ(invalid_argument_text([&] { solve(left.data(), right.data()); }),
            "right Cartesian point-to-point target IK result exceeds product position limits: "
            "right/r-joint4 position=1.2 rad, allowed=[-0.1744, 1] rad");
  expect_mutexes_free();
}

TEST_F(CartesianDual, FailuresOfEitherTaskReachTheCallerLeftFirst) {
  std::array<float, 6> const right = reference_floats(1);
  std::array<float, 6> bad = reference_floats(0);
  // Both targets are infinite, yet only one plain message is expected, with no side in it.
  bad[0] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(invalid_argument_text([&] { solve(bad.data(), bad.data()); }),
            "target_pose contains NaN or Inf");

  // Out of reach of both arms: searched to the end, only the left failure is reported; a budget
  // that ends both searches first reports the budget.
  std::array<float, 6> const far = shifted(right, {3, 0, 0, 0, 0, 0});
  // With a one-hour budget neither search stops early, so the reported failure comes from the
  // search itself.
  std::string const text =
      invalid_argument_text([&] { solve(far.data(), far.data(), std::chrono::hours(1)); });
  std::string const head = "left Cartesian point-to-point target is unreachable; IK error_norm=";
  // rfind(head, 0) == 0 tests that the text starts with head.
  ASSERT_EQ(text.rfind(head, 0), 0U) << text;
  std::string const residual = text.substr(head.size());
  // For example "3.123456" has size 8 with its '.' at 1, and 8 - 1 = 7 means six decimals; with no
  // '.', find returns npos and the difference cannot be 7.
  EXPECT_EQ(residual.size() - residual.find('.'), 7U) << "six decimals: " << residual;
  // A zero budget ends both searches before they converge, and the budget error replaces the reach
  // error.
  EXPECT_EQ(error_text<std::runtime_error>(
                [&] { solve(far.data(), far.data(), Clock::duration::zero()); }),
            "IK time budget exceeded without a converged solution");
  expect_mutexes_free();
}

}  // namespace
}  // namespace tessimor
