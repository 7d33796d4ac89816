// Start checks of Cartesian plans: the planned reference's origin and completeness, and the start
// pose against the reference's tool pose with its tolerances and refusals.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "product/cartesian_fixture.h"
#include "product/cartesian_test_support.h"
#include "product/product_cartesian_validation.h"

namespace tessimor {
namespace {

using cartesian::require_cartesian_reference;
using test::axis_rotation;
using test::error_text;
using test::invalid_argument_text;
using test::multiply;
using test::PlanningFixture;
using test::Rotation;

// Each test gets the planning fixture's resources and reference, which hold the home
// configuration.
class CartesianStartPose : public PlanningFixture, public ::testing::Test {
 protected:
  TessimorRobotPose planned(unsigned side) const {
    // The tool pose of the kHome arm configuration for that side. Unchanged, it passes the start
    // check, so offsets from it probe the tolerances.
    return tool_pose(side, test::arm_of(test::kHome, side));
  }

  // The planned pose moved by `distance` m along (x, y, z)/|…| and turned by `angle` rad about
  // the unit axis (ax, ay, az) of its own frame.
  TessimorRobotPose displaced(unsigned side, std::array<double, 3> direction, double distance,
                              std::array<double, 3> axis, double angle) const {
    TessimorRobotPose pose = planned(side);
    double const length = std::hypot(direction[0], direction[1], direction[2]);
    for (int i = 0; i < 3; ++i) pose.position[i] += distance * direction[i] / length;
    Rotation current;
    std::copy(std::begin(pose.rotation), std::end(pose.rotation), current.begin());
    // Multiplying on the right applies the turn in the pose's own frame.
    Rotation const turned = multiply(current, axis_rotation(axis[0], axis[1], axis[2], angle));
    std::copy(turned.begin(), turned.end(), pose.rotation);
    return pose;
  }

  std::string check(unsigned side, TessimorRobotPose const& start, char const* name = "linear") {
    // Returns the std::invalid_argument text, or "<no exception>", using that side's tool offset.
    return invalid_argument_text([&] {
      validate_cartesian_start_pose(resources->tool_offsets[side], side, reference, start, name);
    });
  }
};

TEST_F(CartesianStartPose, TolerancesAreInclusiveAtFiveMillimetresAndPointZeroThreeFiveRadians) {
  double const h = std::sqrt(0.5);
  struct Case {
    char const* name;
    std::array<double, 3> direction;
    double distance;
    std::array<double, 3> axis;
    double angle;
    bool matches;
  };
  // The cases sit just inside and just outside 5 mm and 0.035 rad, along single axes and along
  // diagonals, and the loop below runs them for both sides.
  std::vector<Case> const cases = {
      {"4.9 mm along x", {1, 0, 0}, 0.0049, {1, 0, 0}, 0, true},
      {"5.1 mm along x", {1, 0, 0}, 0.0051, {1, 0, 0}, 0, false},
      {"4.9 mm diagonal", {1, -1, 1}, 0.0049, {1, 0, 0}, 0, true},
      {"5.1 mm along z", {0, 0, 1}, 0.0051, {1, 0, 0}, 0, false},
      {"0.03 rad about x", {1, 0, 0}, 0, {1, 0, 0}, 0.03, true},
      {"0.04 rad about x", {1, 0, 0}, 0, {1, 0, 0}, 0.04, false},
      {"0.03 rad about a diagonal", {1, 0, 0}, 0, {h, 0, -h}, -0.03, true},
      {"0.04 rad about z", {1, 0, 0}, 0, {0, 0, 1}, -0.04, false},
  };
  for (unsigned side : {0U, 1U}) {
    for (Case const& c : cases) {
      std::string const text =
          check(side, displaced(side, c.direction, c.distance, c.axis, c.angle));
      if (c.matches) {
        EXPECT_EQ(text, "<no exception>") << c.name << " side " << side;
      } else {
        // rfind(prefix, 0) == 0 is a prefix test; the numbers after the prefix are checked in the
        // next test.
        EXPECT_EQ(text.rfind("linear start_pose does not match current planned pose: ", 0), 0U)
            << c.name << ": " << text;
      }
    }
  }
}

TEST_F(CartesianStartPose, MismatchReportsBothErrorsAndTheTolerances) {
  std::string const text = check(1, displaced(1, {0, 1, 0}, 0.0051, {1, 0, 0}, 0), "circular");
  std::string const start =
      "circular start_pose does not match current planned pose: position_error=0.0051 m, "
      "orientation_error=";
  ASSERT_EQ(text.rfind(start, 0), 0U) << text;
  std::string const rest = text.substr(start.size());
  // The move is a pure translation, so the reported orientation error parses as almost zero.
  EXPECT_LT(std::stod(rest), 1e-6) << rest;
  EXPECT_EQ(rest.substr(rest.find(" rad, ")),
            " rad, tolerances=[position<=0.005, orientation<=0.035]");
}

TEST_F(CartesianStartPose, ArgumentsAreRefusedInOrderBeforeAnyKinematics) {
  TessimorRobotPose const far = displaced(0, {1, 0, 0}, 1.0, {1, 0, 0}, 0);
  // Side 2 is refused even though the name is empty and the pose is 1 m off, so the side check
  // comes first.
  EXPECT_EQ(check(2, far, ""), "Cartesian motion side must be LEFT(0) or RIGHT(1)");
  EXPECT_EQ(check(0, planned(0), ""), "Cartesian motion name is empty");
  EXPECT_EQ(check(0, planned(0), nullptr), "Cartesian motion name is empty");

  // With 13 positions the reference is incomplete. This is reported as std::runtime_error naming
  // the caller's text, ahead of the 1 m pose mismatch.
  reference.positions.resize(13);
  EXPECT_EQ(error_text<std::runtime_error>([&] {
              validate_cartesian_start_pose(resources->tool_offsets[0], 0, reference, far,
                                            "linear path");
            }),
            "linear path requires a complete current planned reference");
}

TEST_F(CartesianStartPose, IncompleteVelocitiesFailOnlyTheReferenceCheck) {
  reference.velocities.resize(7);
  // Short velocities do not affect the start-pose check, which passes, while
  // require_cartesian_reference refuses them.
  EXPECT_EQ(check(0, planned(0)), "<no exception>");
  EXPECT_EQ(
      error_text<std::runtime_error>([&] { require_cartesian_reference(reference, "linear"); }),
      "linear requires a complete current planned reference");
}

TEST_F(CartesianStartPose, ProductOverloadsUseTheDefaultToolOffset) {
  // The fixture has no grippers; the gripper tip lies 0.178 m further along the flange.
  TessimorRobotPose const flange = planned(0);
  EXPECT_NO_THROW(validate_cartesian_start_pose(false, 0, reference, flange, "linear"));
  EXPECT_EQ(
      invalid_argument_text([&] {
        // With `true` the expected pose is moved 0.178 m from the flange pose, so the flange
        // itself fails with exactly that position error.
        validate_cartesian_start_pose(true, 0, reference, flange, "linear");
      }).rfind("linear start_pose does not match current planned pose: position_error=0.178", 0),
      0U);

  // The six-float overload gets its own null and NaN checks, with messages that name start_pose.
  std::array<float, 6> const floats = test::pose_floats(flange);
  EXPECT_NO_THROW(validate_cartesian_start_pose(false, 0, reference, floats.data(), "linear"));
  EXPECT_EQ(invalid_argument_text(
                [&] { validate_cartesian_start_pose(false, 0, reference, nullptr, "linear"); }),
            "start_pose is null");
  std::array<float, 6> bad = floats;
  bad[4] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(invalid_argument_text(
                [&] { validate_cartesian_start_pose(false, 0, reference, bad.data(), "linear"); }),
            "start_pose contains NaN or Inf");
}

TEST(CartesianReference, OnlyCartesianMotionsMayBeFollowed) {
  struct Case {
    bool from_motion;
    std::uint32_t operation;
    bool accepted;
  };
  // A reference that is not from a motion is accepted whatever its operation. One that is from a
  // motion is accepted only after a pose, linear or circular move.
  std::vector<Case> const cases = {
      {false, 0, true},
      {false, TESSIMOR_OPERATION_COMMAND, true},
      {true, TESSIMOR_OPERATION_MOVE_POSE, true},
      {true, TESSIMOR_OPERATION_MOVE_LINEAR, true},
      {true, TESSIMOR_OPERATION_MOVE_CIRCULAR, true},
      {true, TESSIMOR_OPERATION_COMMAND, false},
      {true, 0, false},
  };
  for (Case const& c : cases) {
    NativeTrajectorySample reference = test::reference_at(test::kHome);
    reference.from_motion = c.from_motion;
    reference.operation = c.operation;
    EXPECT_EQ(
        error_text<std::runtime_error>([&] { require_cartesian_reference(reference, "linear"); }),
        c.accepted ? "<no exception>"
                   : "linear cannot follow the current planned Runtime operation")
        << c.from_motion << " " << c.operation;
  }
}

}  // namespace
}  // namespace tessimor
