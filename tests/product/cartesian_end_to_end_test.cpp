// End to end: a Cartesian line planned from the planned reference of a safety runtime over fake
// motors that move toward their targets, started in the motion queue and completed through the
// pose arrival check.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include "product/cartesian_fixture.h"
#include "product/product_cartesian.h"
#include "product/product_cartesian_validation.h"
#include "product/vesko_tables.h"
#include "runtime/runtime_fixture.h"

namespace tessimor {
namespace {

class CartesianEndToEnd : public test::PlanningFixture,
                          public test::RuntimeHarness,
                          public ::testing::Test {
 protected:
  // The product's arms on the fake backend at the fixture's reference, with the product joint
  // data, and the resources' joint records pointing at the fake motors.
  void SetUp() override {
    add_arm(0);
    add_arm(1);
    for (std::size_t i = 0; i < kVeskoArmJoints; ++i) {
      VeskoRuntimeResources::Joint& joint = resources->joints[i];
      // Planning only passes the handle on; the fake backend knows it by this address.
      joint.motor = static_cast<damiao::MotorHandle*>(motor(i));
      backend->set_position(motor(i), test::kHome[i] * joint.direction);
    }
    create();
    std::vector<TessimorJointControlConfig> configs;
    for (std::size_t i = 0; i < kVeskoArmJoints; ++i) {
      VeskoRuntimeResources::Joint const& joint = resources->joints[i];
      std::size_t const position = i % kVeskoJointsPerArm;
      bool const same_sign = joint.direction > 0;
      configs.push_back({motor(i), same_sign ? joint.lower_limit : -joint.upper_limit,
                         same_sign ? joint.upper_limit : -joint.lower_limit,
                         kNativeVelocityRange[position], kVeskoNativeTorqueRange[position],
                         joint.direct_kp, joint.direct_kd, 0.0F, kVeskoMitFastFollowKp[position],
                         kVeskoMitFastFollowKd[position], joint.logical_per_native_velocity});
    }
    runtime->configure_joints(configs.data(), static_cast<std::uint32_t>(configs.size()));
    runtime->connect();
    runtime->enable(TESSIMOR_CONTROL_MODE_PV);
  }

  // Logical joint positions the fake motors report now.
  std::vector<float> motor_positions() {
    std::vector<float> positions;
    for (std::size_t i = 0; i < kVeskoArmJoints; ++i) {
      positions.push_back(backend->position(motor(i)) * resources->joints[i].direction);
    }
    return positions;
  }
};

TEST_F(CartesianEndToEnd, LinePlannedFromTheReferenceCompletesThroughThePoseCheck) {
  std::vector<NativeTrajectoryJoint> const joints = product_cartesian_joints(*resources);
  std::uint64_t token = 0;
  NativeTrajectorySample planned;
  {
    auto transaction = runtime->begin_command_transaction();
    token = runtime->begin_command_planning(transaction, false);
    planned = runtime->planned_arm_sample(joints, transaction);
  }
  ASSERT_EQ(planned.positions, std::vector<float>(test::kHome.begin(), test::kHome.end()));

  std::array<float, 6> const target = test::shifted(reference_floats(0), {0, -0.05F, 0, 0, 0, 0});
  float const speed = 1.0F;
  NativeCartesianTrajectoryPlan const plan = build_linear_trajectory_plan_from_reference(
      *resources, TESSIMOR_CONTROL_MODE_PV, 0, planned, target.data(), 6 * speed * speed, speed);

  std::uint64_t id = 0;
  {
    auto transaction = runtime->begin_command_transaction();
    ASSERT_EQ(runtime->planned_arm_sample(joints, transaction).positions, planned.positions);
    id = runtime->start_trajectory(plan.request, transaction, false, token);
  }
  ASSERT_NE(id, 0U);
  bool const completed = test::wait_until(
      [&] { return runtime->motion_status(id).state == TESSIMOR_MOTION_STATE_COMPLETED; },
      std::chrono::seconds(10));
  TessimorMotionStatus const status = runtime->motion_status(id);
  ASSERT_TRUE(completed) << "state " << status.state << ": " << status.message;

  std::vector<float> const reached = motor_positions();
  TessimorRobotPose const pose = tool_pose(0, cartesian::side_positions(reached, 0));
  TessimorRobotPose const goal = cartesian::robot_pose_from_rpy(target.data());
  EXPECT_LT(std::hypot(pose.position[0] - goal.position[0], pose.position[1] - goal.position[1],
                       pose.position[2] - goal.position[2]),
            0.005);
  for (std::size_t i = 7; i < 14; ++i) EXPECT_FLOAT_EQ(reached[i], test::kHome[i]) << i;
}

}  // namespace
}  // namespace tessimor
