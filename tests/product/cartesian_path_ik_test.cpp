// Inverse kinematics along a path: the seeded solve of one sample with its product-limit check,
// and the continuity check's branch jumps and direction chatter.

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "product/cartesian_fixture.h"
#include "product/cartesian_test_support.h"
#include "product/product_cartesian_path_ik.h"

namespace tessimor {
namespace {

using cartesian::require_product_limits;
using cartesian::solve_path_ik;
using test::ArmJoints;
using test::invalid_argument_text;

class CartesianPathIk : public test::PlanningFixture, public ::testing::Test {
 protected:
  // The side's own planning model, as a builder makes it.
  RobotModel model(unsigned side) const {
    // A new RobotModel is built for the side, with that side's tool offset. It is separate from
    // the shared model in resources->models, so no model mutex is taken while it is used.
    return RobotModel("vesko_v1_0", side, resources->tool_offsets[side]);
  }
};

TEST_F(CartesianPathIk, SolvesASampleNearItsSeed) {
  ArmJoints const seed = test::arm_of(test::kHome, 1);
  ArmJoints goal = seed;
  goal[1] -= 0.01;
  goal[3] += 0.02;
  RobotModel planner = model(1);
  // The target is the forward pose of a goal that differs from the seed by 0.01 and 0.02 rad on
  // two joints; the label only prefixes any error message.
  ArmJoints const q =
      solve_path_ik(planner, *resources, 1, tool_pose(1, goal), seed, "Cartesian linear target");
  // Each joint must land within 0.02 rad of the goal, which keeps the solution on the seed's
  // branch.
  for (std::size_t j = 0; j < 7; ++j) EXPECT_NEAR(q[j], goal[j], 0.02) << j;
}

TEST_F(CartesianPathIk, UnreachableSampleReportsTheResidual) {
  TessimorRobotPose far = tool_pose(0, test::arm_of(test::kHome, 0));
  far.position[0] += 3.0;
  RobotModel planner = model(0);
  std::string const text = invalid_argument_text([&] {
    solve_path_ik(planner, *resources, 0, far, test::arm_of(test::kHome, 0),
                  "Cartesian linear path sample");
  });
  std::string const start = "Cartesian linear path sample is unreachable; IK error_norm=";
  ASSERT_EQ(text.rfind(start, 0), 0U) << text;
  std::string const residual = text.substr(start.size());
  EXPECT_EQ(residual.size() - residual.find('.'), 7U) << "six decimals: " << residual;
  // stod parses the leading number of the residual; for a target moved 3.0 along x, a norm above
  // 1.0 is expected.
  EXPECT_GT(std::stod(residual), 1.0);
}

TEST_F(CartesianPathIk, SolutionOnALimitIsAcceptedAndOneBeyondItIsNot) {
  // A seed that already reaches its own tool pose is returned unchanged, so the limit check sees
  // exactly the seed's values.
  ArmJoints on_limit = test::arm_of(test::kHome, 1);
  // Joint 10 is the right arm's joint 3, so on_limit[3] is set exactly to its upper limit.
  on_limit[3] = resources->joints[10].upper_limit;
  RobotModel planner = model(1);
  // Whole-array equality is exact, so no iteration may move the seed at all.
  EXPECT_EQ(solve_path_ik(planner, *resources, 1, tool_pose(1, on_limit), on_limit, "sample"),
            on_limit);

  ArmJoints beyond = on_limit;
  // An excess of only 1e-6 is refused, and the message still prints both values as 2.2678, so the
  // printed text cannot show the difference.
  beyond[3] += 1e-6;
  EXPECT_EQ(invalid_argument_text([&] {
              solve_path_ik(planner, *resources, 1, tool_pose(1, beyond), beyond,
                            "Cartesian linear target");
            }),
            "Cartesian linear target IK result exceeds product position limits: right/r-joint4 "
            "position=2.2678 rad, allowed=[-0.1744, 2.2678] rad");
}

TEST_F(CartesianPathIk, LimitCheckNamesTheFirstJointOutOfRange) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // `message` is the expected tail after the common prefix, or nullptr when the joints must be
  // accepted.
  struct Case {
    unsigned side;
    ArmJoints q;
    char const* message;
  };
  // Only the first bad joint is named: NaN at index 0 hides the 9 at index 3, and 0.8 at index 5
  // (l-joint6) hides the -2 at index 6. Joint names count from one.
  std::vector<Case> const cases = {
      {0, {0, 0, 0, 0, 0, 0, 0}, nullptr},
      {0, {nan, 0, 0, 9, 0, 0, 0}, "left/l-joint1 position=nan rad, allowed=[-2.745, 2.745] rad"},
      {0, {0, 0, 0, 0, 0, 0.8, -2}, "left/l-joint6 position=0.8 rad, allowed=[-0.785, 0.785] rad"},
      {1,
       {0, 0.35, 0, 0, 0, 0, 0},
       "right/r-joint2 position=0.35 rad, allowed=[-2.2678, 0.3489] rad"},
  };
  for (Case const& c : cases) {
    std::string const text =
        invalid_argument_text([&] { require_product_limits(*resources, c.side, c.q, "label"); });
    // When no refusal is expected, the helper's "<no exception>" text is the comparison value.
    EXPECT_EQ(text, c.message ? std::string("label IK result exceeds product position limits: ") +
                                    c.message
                              : "<no exception>");
  }
}

// Runs the continuity check over a sequence of steps of joint `joint` (side LEFT) and returns the
// message of the first refusal, or "<no exception>".
std::string continuity_of(std::vector<double> const& steps, std::size_t joint = 2) {
  // Each sequence starts from a value-initialised state and all-zero joints, so cases never share
  // direction or travel history.
  CartesianIkContinuityState state{};
  ArmJoints previous{};
  return invalid_argument_text([&] {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      ArmJoints next = previous;
      // Only `joint` moves in a step; the other six stay equal, so at most one joint can be
      // refused.
      next[joint] += steps[i];
      // Sample numbers start at 1, so steps[i] is reported as sample i + 1.
      require_cartesian_ik_continuity(0, previous, next, state, "Cartesian linear path sample",
                                      i + 1);
      // previous advances only after the check accepts the step.
      previous = next;
    }
  });
}

TEST(CartesianIkContinuity, BranchJumpsAndChatterAreRefusedAtTheirSample) {
  std::string const prefix = "Cartesian linear path sample ";
  struct Case {
    char const* name;
    std::vector<double> steps;
    std::string message;  // empty: accepted
  };
  // Traced: 0.002 then -0.002 is a first reversal after 0.002 and is accepted; the next 0.002
  // reverses again after only 0.002 and is refused at sample 3. In 0.1, -0.0045, -0.0045, 0.005
  // the first reversal follows long travel and two same-direction steps add up to 0.009, so the
  // reversal at sample 4 is refused. The same pattern with 0.011 passes. -0.3500001 prints as
  // -0.35 but is still above the limit.
  std::vector<Case> const cases = {
      {"step of exactly 0.35 rad", {0.35, 0.25}, ""},
      {"step above 0.35 rad",
       {0.1, -0.3500001},
       "changes to a discontinuous IK branch at sample 2: left/l-joint3 step=-0.35 rad exceeds "
       "0.35 rad"},
      {"chatter of 0.002 rad",
       {0.002, -0.002, 0.002},
       "contains repeated IK joint direction chatter at sample 3: left/l-joint3 reversed again "
       "after only 0.002 rad of travel"},
      {"swings of 0.02 rad", {0.02, -0.02, 0.02, -0.02, 0.02}, ""},
      {"steps under 0.001 rad never count", {0.0009, -0.0009, 0.0009, -0.0009}, ""},
      {"one reversal after long travel, the next after 0.011 rad", {0.1, 0.1, -0.011, 0.011}, ""},
      {"second reversal after 0.009 rad",
       {0.1, -0.0045, -0.0045, 0.005},
       "contains repeated IK joint direction chatter at sample 4: left/l-joint3 reversed again "
       "after only 0.009 rad of travel"},
      {"non-finite step",
       {0.1, std::numeric_limits<double>::infinity()},
       "contains a non-finite IK joint step"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(continuity_of(c.steps), c.message.empty() ? "<no exception>" : prefix + c.message)
        << c.name;
  }
}

TEST(CartesianIkContinuity, SideAndLabelAreCheckedAndJointsBeforeAFailureAreUpdated) {
  CartesianIkContinuityState state{};
  ArmJoints const previous{};
  ArmJoints next{};
  next[0] = 0.01;
  next[1] = 0.5;
  // The side check comes first, before any step is looked at, even with a null label.
  EXPECT_EQ(invalid_argument_text(
                [&] { require_cartesian_ik_continuity(2, previous, next, state, nullptr, 1); }),
            "Cartesian IK continuity side is invalid");
  // With a null label the message falls back to "Cartesian path". Index 1 steps 0.5, above 0.35,
  // and is named r-joint2.
  EXPECT_EQ(invalid_argument_text(
                [&] { require_cartesian_ik_continuity(1, previous, next, state, nullptr, 1); }),
            "Cartesian path changes to a discontinuous IK branch at sample 1: right/r-joint2 "
            "step=0.5 rad exceeds 0.35 rad");
  // Joint 0's step of 0.01 was recorded before joint 1 failed, while joint 1's direction stays 0,
  // so joints before the failing one are updated and the failing one is not.
  EXPECT_EQ(state.direction[0], 1);
  EXPECT_DOUBLE_EQ(state.travel[0], 0.01);
  EXPECT_EQ(state.direction[1], 0);
}

}  // namespace
}  // namespace tessimor
