/*
 * Checks what make_vesko_resources builds when no bus is attached: the joint tables, empty motor,
 * group and controller slots, one kinematic model per arm carrying the default tool offset, and
 * the per-arm hook called while the models are built. Each test builds its own resources, so no
 * state passes between tests.
 */
#include "product/vesko_resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessimor {
namespace {

TEST(VeskoResources, JointRecordsCarryTheProductTables) {
  const auto resources = make_vesko_resources(false);
  struct Case {
    std::size_t joint;
    float direction, lower, upper, native_per_logical_velocity, native_per_logical_torque;
    float velocity_limit, acceleration_limit, logical_torque_limit, direct_kp, direct_kd;
  };
  // Each row holds one joint's expected values. The rows cover the first left joint, left joint 4,
  // both sides of the arm boundary at 7 and 8, and the last joint 13. Joint 7 differs from joint 0
  // only in direction and in its velocity ratio, 45/10 instead of 45/20.
  const std::vector<Case> cases = {
      {0, 1, -2.745F, 2.745F, 45.0F / 20, 54.0F / 40, 5, 10, 40, 15, 0.8F},
      {3, -1, -0.1744F, 2.2678F, 10.0F / 10, 28.0F / 27, 5, 8, 27, 12, 0.7F},
      {7, -1, -2.745F, 2.745F, 45.0F / 10, 54.0F / 40, 5, 10, 40, 15, 0.8F},
      {8, 1, -2.2678F, 0.3489F, 45.0F / 10, 54.0F / 40, 5, 10, 40, 15, 0.8F},
      {13, 1, -1.3956F, 1.3956F, 30.0F / 10, 10.0F / 7, 5, 20, 7, 6, 0.4F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("joint " + std::to_string(c.joint));
    const VeskoRuntimeResources::Joint& joint = resources->joints[c.joint];
    // No motor is attached yet, so every joint record's motor pointer is null.
    EXPECT_EQ(joint.motor, nullptr);
    EXPECT_EQ(joint.direction, c.direction);
    EXPECT_EQ(joint.lower_limit, c.lower);
    EXPECT_EQ(joint.upper_limit, c.upper);
    // The ratios are compared with EXPECT_FLOAT_EQ because a quotient such as 45/20 = 2.25 and its
    // reciprocal 0.444… can differ from the stored floats by rounding. The plain limits are
    // compared exactly.
    EXPECT_FLOAT_EQ(joint.native_per_logical_velocity, c.native_per_logical_velocity);
    EXPECT_FLOAT_EQ(joint.logical_per_native_velocity, 1 / c.native_per_logical_velocity);
    EXPECT_FLOAT_EQ(joint.native_per_logical_torque, c.native_per_logical_torque);
    EXPECT_FLOAT_EQ(joint.logical_per_native_torque, 1 / c.native_per_logical_torque);
    EXPECT_EQ(joint.velocity_limit, c.velocity_limit);
    EXPECT_EQ(joint.acceleration_limit, c.acceleration_limit);
    EXPECT_EQ(joint.logical_torque_limit, c.logical_torque_limit);
    EXPECT_EQ(joint.direct_kp, c.direct_kp);
    EXPECT_EQ(joint.direct_kd, c.direct_kd);
  }
  // The expected arrays are value-initialised, so every arm-motor and gripper slot must be a null
  // pointer.
  EXPECT_EQ(resources->arm_motors, (std::array<damiao::MotorHandle*, kVeskoArmJoints>{}));
  EXPECT_EQ(resources->grippers, (std::array<damiao::MotorHandle*, 2>{}));
  EXPECT_TRUE(resources->motors.empty());
  EXPECT_EQ(resources->group, nullptr);
  EXPECT_EQ(resources->controllers[0], nullptr);
  EXPECT_EQ(resources->controllers[1], nullptr);
}

// The gripper tool offset is the model's own tool0 point, so a resources model must agree with
// a model built with tool0, and without grippers with the bare flange.
TEST(VeskoResources, ModelsCarryTheDefaultToolOffsetOfEachArm) {
  // Any seven joint angles serve. The same q goes through the resources model and through a
  // reference model built from the product id, side and gripper flag, and the two positions must
  // agree within 1e-6.
  const double q[7] = {0.3, 0.5, -0.2, 1.1, 0.4, -0.3, 0.7};
  for (const bool with_grippers : {false, true}) {
    SCOPED_TRACE(with_grippers ? "with grippers" : "without grippers");
    const auto resources = make_vesko_resources(with_grippers);
    EXPECT_EQ(resources->with_grippers, with_grippers);
    for (unsigned side = 0; side < 2; ++side) {
      EXPECT_EQ(resources->tool_offsets[side], default_vesko_tcp_offset(with_grippers));
      ASSERT_NE(resources->models[side], nullptr);
      const RobotModel reference(kVeskoProductId, side, with_grippers);
      TessimorRobotPose pose{};
      pose.struct_size = sizeof(pose);
      // expected starts as a copy of pose, so both carry the same struct_size before fk fills
      // them.
      TessimorRobotPose expected = pose;
      resources->models[side]->fk(q, 7, &pose);
      reference.fk(q, 7, &expected);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(pose.position[i], expected.position[i], 1e-6);
      TessimorRobotModelInfo info{};
      info.struct_size = sizeof(info);
      resources->models[side]->get_info(&info);
      // The model reports the side it was built for, as 0 or 1.
      EXPECT_EQ(info.side, side);
    }
  }
}

TEST(VeskoResources, ArmHookRunsAfterEachModelLeftThenRight) {
  std::vector<unsigned> sides;
  const auto resources =
      make_vesko_resources(true, [&](VeskoRuntimeResources& building, unsigned side) {
        // The hook receives the resources while they are still being built. At side 0 the right
        // model must still be null, which shows each model is made just before its own hook call.
        EXPECT_NE(building.models[side], nullptr);
        if (side == 0) {
          EXPECT_EQ(building.models[1], nullptr);
        }
        sides.push_back(side);
      });
  // The hook ran exactly twice, left first, then right.
  EXPECT_EQ(sides, (std::vector<unsigned>{0, 1}));
}

TEST(VeskoResources, HookFailurePropagatesUnchanged) {
  EXPECT_THROW(
      {
        try {
          // The hook throws only for the right arm, after the left arm's call has already
          // returned. The inner catch checks the text and rethrows, so EXPECT_THROW still sees a
          // runtime_error.
          make_vesko_resources(false, [](VeskoRuntimeResources&, unsigned side) {
            if (side == 1) throw std::runtime_error("right arm refused");
          });
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "right arm refused");
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace tessimor
