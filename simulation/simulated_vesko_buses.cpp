#include "simulation/simulated_vesko_buses.h"

#include <memory>

#include "model/robot_model.h"
#include "product/vesko_tables.h"

namespace tessimor::test {
namespace {

// Fills the loads with the weight of one arm; the model's work data makes it a call per bus,
// which the bus lock serialises.
class ArmWeight {
 public:
  explicit ArmWeight(unsigned side)
      : side_(side), model_(std::make_shared<RobotModel>(kVeskoProductId, side, false)) {}

  void operator()(std::span<const float> positions, std::span<float> loads_nm) {
    for (std::size_t n = 0; n < kVeskoJointsPerArm; ++n) {
      q_[n] = direction(n) * positions[n];
    }
    model_->gravity_realtime(q_, gravity_);
    // The model's g(q) is the torque that holds the arm up; its weight pulls the other way.
    for (std::size_t n = 0; n < loads_nm.size(); ++n) {
      loads_nm[n] = n < kVeskoJointsPerArm ? static_cast<float>(-direction(n) * gravity_[n]) : 0;
    }
  }

 private:
  double direction(std::size_t n) const {
    return kVeskoJointDirection[kVeskoJointsPerArm * side_ + n];
  }

  unsigned side_;
  std::shared_ptr<RobotModel> model_;
  std::array<double, kVeskoJointsPerArm> q_{};
  std::array<double, kVeskoJointsPerArm> gravity_{};
};

}  // namespace

// N·m: the gearbox's dry friction of each joint, which holds a standing joint against smaller
// torques: a disabled arm rests where its weight cannot overcome it, and the feedforward's encoding
// steps do not let a floating arm creep.
constexpr std::array<float, kVeskoJointsPerArm> kDryFriction = {0.1F,  0.1F,  0.05F, 0.05F,
                                                                0.03F, 0.03F, 0.03F};

std::vector<MotorSpec> vesko_product_motors(unsigned side, bool with_gripper) {
  std::vector<MotorSpec> motors = vesko_arm_motors(with_gripper);
  for (std::size_t n = 0; n < kVeskoJointsPerArm; ++n) {
    const std::size_t joint = kVeskoJointsPerArm * side + n;
    const float direction = kVeskoJointDirection[joint];
    MotorSpec& motor = motors[n];
    motor.velocity_factor = kNativeVelocityRange[n] / kLogicalVelocityRange[joint];
    motor.torque_factor = kVeskoNativeTorqueRange[n] / kVeskoLogicalTorqueRange[n];
    const float lower = direction > 0 ? kLower[joint] : -kUpper[joint];
    const float upper = direction > 0 ? kUpper[joint] : -kLower[joint];
    motor.physics.dry_friction_nm = kDryFriction[n];
    motor.lower_stop = lower - kVeskoStopMargin;
    motor.upper_stop = upper + kVeskoStopMargin;
  }
  return motors;
}

MotorLoad vesko_arm_weight(unsigned side) { return ArmWeight(side); }

SimulatedVeskoBuses::SimulatedVeskoBuses(SimulatedVeskoOptions options) {
  for (unsigned side = 0; side < 2; ++side) {
    SimulatedMotorBusOptions bus_options;
    bus_options.motors = vesko_product_motors(side, options.with_grippers);
    if (options.with_weight) bus_options.load = vesko_arm_weight(side);
    buses_[side] = std::make_shared<SimulatedMotorBus>(std::move(bus_options));
  }
}

}  // namespace tessimor::test
