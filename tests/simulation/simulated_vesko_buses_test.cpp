#include "simulation/simulated_vesko_buses.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include "model/robot_model.h"

namespace tessimor::test {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The product's units and stops, written out from its tables by hand: native per logical
// velocity and torque, and each range in motor sign widened by 0.05 rad.
TEST(SimulatedVeskoProduct, MotorsWorkInTheProductsUnitsAndStopBeyondItsRanges) {
  struct Case {
    unsigned side;
    std::size_t motor;  // index into the arm's motors
    float velocity_factor, torque_factor, lower_stop, upper_stop;
  };
  const Case cases[] = {
      {0, 0, 45.0F / 20, 54.0F / 40, -2.795F, 2.795F},
      {1, 0, 45.0F / 10, 54.0F / 40, -2.795F, 2.795F},
      {1, 1, 45.0F / 10, 54.0F / 40, -2.3178F, 0.3989F},
      {0, 3, 1.0F, 28.0F / 27, -2.3178F, 0.2244F},  // direction −1
      {0, 4, 3.0F, 10.0F / 7, -2.1433F, 2.1433F},
      {1, 5, 3.0F, 10.0F / 7, -0.835F, 0.835F},
      {1, 7, 1.0F, 1.0F, -kInfinity, kInfinity},  // the gripper
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "side " << c.side << " motor " << c.motor + 1);
    const MotorSpec motor = vesko_product_motors(c.side, true).at(c.motor);
    EXPECT_FLOAT_EQ(motor.velocity_factor, c.velocity_factor);
    EXPECT_FLOAT_EQ(motor.torque_factor, c.torque_factor);
    EXPECT_FLOAT_EQ(motor.lower_stop, c.lower_stop);
    EXPECT_FLOAT_EQ(motor.upper_stop, c.upper_stop);
  }
}

// The weight each motor feels is the model's gravity torque turned against it, in motor sign.
TEST(SimulatedVeskoProduct, ArmWeightIsTheModelsGravityInMotorSign) {
  const std::array<float, 7> direction[2] = {{1, 1, 1, -1, -1, 1, 1}, {-1, 1, 1, 1, -1, -1, 1}};
  const std::vector<float> motor_q = {0.2F, 0.6F, -0.3F, -1.1F, 0.4F, 0.2F, -0.5F, 0.0F};
  for (unsigned side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    std::array<double, 7> q{};
    for (std::size_t n = 0; n < 7; ++n) q[n] = direction[side][n] * motor_q[n];
    std::array<double, 7> gravity{};
    RobotModel("vesko_v1_0", side, false).gravity(q.data(), 7, gravity.data(), 7);

    std::vector<float> loads(8, 99.0F);
    vesko_arm_weight(side)(motor_q, loads);
    for (std::size_t n = 0; n < 7; ++n) {
      EXPECT_NEAR(loads[n], -direction[side][n] * gravity[n], 1e-5) << "motor " << n + 1;
    }
    EXPECT_EQ(loads[7], 0.0F) << "the gripper";
  }
}

}  // namespace
}  // namespace tessimor::test
