/*
 * Builds a complete Vesko product: the resources with each arm's CAN channel opened right after
 * that arm's model, then every motor, the controller group, and a safety runtime over a fresh
 * product motor backend. create_vesko_runtime checks the mode first, then runs the helpers in a
 * fixed order. add_motors fills the resources' motor records and returns descriptor and identity
 * tables, which feed the runtime's constructor and configure_motor_identities. Joint
 * configurations and product bindings come last, because they read the handles that add_motors
 * stored.
 */
#include "product/vesko_runtime.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "motor_drive_layer/socketcan_fd_bus.h"
#include "product/vesko_motor_backend.h"
#include "runtime/gripper_product_profiles.h"

namespace tessimor {
namespace {

// Safety runtime timing and failure settings, in the field order the inline labels name.
constexpr TessimorRuntimeConfig kVeskoRuntimeConfig = {
    /*command_timeout_ms=*/250,
    /*enable_grace_ms=*/2000,
    /*safe_hold_rate_hz=*/100,
    /*feedback_rate_hz=*/100,
    /*failure_threshold=*/3,
    /*max_feedback_age_ms=*/100,
    /*safe_hold_failure_limit=*/1,
    /*feedback_timeout_ms=*/50,
    /*hold_velocity=*/0.2F,
    /*fault_gripper_hold=*/1,
};

// Safe hold gains go only into joint motor descriptors; gripper descriptors keep the
// zero-initialized gains.
constexpr float kSafeHoldKp = 5.0F;
constexpr float kSafeHoldKd = 1.0F;
// Motor n is added with id n and feedback id 0x10 + n, so motor 3 gets 0x13 and the gripper, motor
// 8, gets 0x18.
constexpr std::uint16_t kFeedbackIdBase = 0x10;
// add_motors appends "jointN" or "gripper", giving roles such as "right/r-joint3" or
// "left/l-gripper".
constexpr std::array<const char*, 2> kRolePrefixes = {"left/l-", "right/r-"};

// Motor descriptors and channel identities, in the order the motors were added.
struct MotorTables {
  // Parallel to `identities`: the same index describes the same motor.
  std::vector<TessimorMotorDescriptor> descriptors;
  std::vector<TessimorMotorIdentity> identities;
};

// Opens the arm's interface from kChannels with bit-rate switch on; a null bus throws before any
// controller exists for that side.
void open_arm_channel(VeskoRuntimeResources& resources, unsigned side,
                      const VeskoBusOpener& open_bus) {
  const std::string channel = kChannels[side];
  std::shared_ptr<damiao::CanBus> bus = open_bus(channel, true);
  if (!bus) throw std::runtime_error("no CAN bus was opened for " + channel);
  resources.controllers[side] =
      std::make_unique<damiao::Controller>(std::move(bus), "socketcanfd " + channel);
}

// The descriptor starts zeroed, so fields not set here stay 0.
TessimorMotorDescriptor motor_descriptor(damiao::MotorHandle* handle, unsigned side,
                                         const std::string& role, bool gripper) {
  TessimorMotorDescriptor descriptor{};
  descriptor.handle = handle;
  descriptor.side = static_cast<std::uint8_t>(side);
  descriptor.gripper = gripper ? 1 : 0;
  // Copies at most size − 1 bytes, so the last byte stays zero; a longer role is cut short.
  std::strncpy(descriptor.role, role.c_str(), sizeof(descriptor.role) - 1);
  if (!gripper) {
    descriptor.safe_hold_kp = kSafeHoldKp;
    descriptor.safe_hold_kd = kSafeHoldKd;
  }
  return descriptor;
}

// Adds every motor of both arms: left motors 1 … 7 (8), then right motors 1 … 7 (8).
MotorTables add_motors(VeskoRuntimeResources& resources) {
  // Motor 8 exists only with grippers, so `n == 8` below happens only then.
  const unsigned motors_per_arm = resources.with_grippers ? 8 : 7;
  MotorTables tables;
  for (unsigned side = 0; side < 2; ++side) {
    for (unsigned n = 1; n <= motors_per_arm; ++n) {
      std::shared_ptr<damiao::MotorHandle> motor = resources.controllers[side]->add_damiao_motor(
          static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(kFeedbackIdBase + n),
          kModels[n - 1]);
      damiao::MotorHandle* handle = motor.get();
      // The map owns each motor; tables, records and descriptors keep only the raw handle it is
      // keyed by.
      resources.motors.emplace(handle, std::move(motor));
      const bool gripper = n == 8;
      std::string role = kRolePrefixes[side];
      if (gripper) {
        resources.grippers[side] = handle;
        role += "gripper";
      } else {
        // Product index of the joint: right motor 3 gives 7 × 1 + 3 − 1 = 9.
        const std::size_t joint = kVeskoJointsPerArm * side + n - 1;
        resources.arm_motors[joint] = handle;
        resources.joints[joint].motor = handle;
        role += "joint" + std::to_string(n);
      }
      tables.descriptors.push_back(motor_descriptor(handle, side, role, gripper));
      // Grippers get an identity too, carrying their motor number 8.
      tables.identities.push_back({sizeof(TessimorMotorIdentity), handle, n});
    }
  }
  return tables;
}

// The joint's limits and gains in motor sign and units.
TessimorJointControlConfig joint_control_config(const VeskoRuntimeResources& resources,
                                                std::size_t joint) {
  // Position within the arm for the per-position tables: joint 9 gives 2.
  const std::size_t position = joint % kVeskoJointsPerArm;
  const VeskoRuntimeResources::Joint& record = resources.joints[joint];
  TessimorJointControlConfig config{};
  config.motor = record.motor;
  // A negative direction mirrors and swaps the range: left joint 4 (−0.1744 … 2.2678, direction
  // −1) becomes −2.2678 … 0.1744 in motor sign.
  config.lower = record.direction > 0 ? record.lower_limit : -record.upper_limit;
  config.upper = record.direction > 0 ? record.upper_limit : -record.lower_limit;
  // Velocity and torque limits are the motor's native ranges, not the product's logical limits.
  config.velocity_limit = kNativeVelocityRange[position];
  config.torque_limit = kVeskoNativeTorqueRange[position];
  config.direct_kp = record.direct_kp;
  config.direct_kd = record.direct_kd;
  config.hold_torque = 0;
  config.follow_kp = kVeskoMitFastFollowKp[position];
  config.follow_kd = kVeskoMitFastFollowKd[position];
  config.velocity_scale = record.logical_per_native_velocity;
  return config;
}

// Hands the runtime all 14 joints at once, in product order.
void configure_joints(SafetyRuntime& runtime, const VeskoRuntimeResources& resources) {
  std::vector<TessimorJointControlConfig> configs;
  configs.reserve(kVeskoArmJoints);
  for (std::size_t joint = 0; joint < kVeskoArmJoints; ++joint) {
    configs.push_back(joint_control_config(resources, joint));
  }
  runtime.configure_joints(configs.data(), static_cast<std::uint32_t>(configs.size()));
}

// Binds each gripper to the built-in Vesko gripper profile (none without grippers) and both arms
// to gravity compensation with their own side's model.
void configure_vesko_product_bindings(SafetyRuntime& runtime,
                                      const VeskoRuntimeResources& resources) {
  // Stays empty without grippers, and then a null pointer with count 0 is passed.
  std::vector<TessimorGripperProductBinding> grippers;
  if (resources.with_grippers) {
    for (damiao::MotorHandle* gripper : resources.grippers) {
      TessimorGripperProductBinding binding{};
      binding.struct_size = sizeof(binding);
      binding.motor = gripper;
      // Truncated to fit, with the last byte kept zero.
      std::strncpy(binding.profile_id, kVeskoGripperV1.id, sizeof(binding.profile_id) - 1);
      grippers.push_back(binding);
    }
  }
  runtime.configure_gripper_products(grippers.empty() ? nullptr : grippers.data(),
                                     static_cast<unsigned>(grippers.size()));

  std::array<TessimorGravityProductBinding, 2> arms{};
  // Runtime side and model side share the index, so each arm's gravity compensation uses its own
  // model.
  for (std::uint32_t side = 0; side < 2; ++side) {
    arms[side].struct_size = sizeof(TessimorGravityProductBinding);
    arms[side].runtime_side = side;
    arms[side].model_side = side;
    std::strncpy(arms[side].product_id, kVeskoProductId, sizeof(arms[side].product_id) - 1);
  }
  runtime.configure_gravity_products(arms.data(), static_cast<unsigned>(arms.size()));
}

std::shared_ptr<damiao::CanBus> open_socketcan(const std::string& interface, bool brs) {
  return damiao::SocketCanFdBus::open(interface, brs);
}

}  // namespace

VeskoRuntimeBundle create_vesko_runtime(TessimorControlMode mode, bool with_grippers) {
  // The default form opens real SocketCAN FD buses.
  return create_vesko_runtime(mode, with_grippers, open_socketcan);
}

VeskoRuntimeBundle create_vesko_runtime(TessimorControlMode mode, bool with_grippers,
                                        const VeskoBusOpener& open_bus) {
  const int mode_value = static_cast<int>(mode);
  // Checked before anything is built, so an unsupported mode opens no bus.
  if (mode_value != TESSIMOR_CONTROL_MODE_PV && mode_value != TESSIMOR_CONTROL_MODE_MIT) {
    throw std::invalid_argument("unsupported Vesko control mode");
  }
  // The bundle releases whatever exists when a later step throws: the runtime, then the
  // resources in their own order.
  VeskoRuntimeBundle bundle;
  bundle.mode = mode;
  // The hook runs inside make_vesko_resources, so capturing `open_bus` by reference is fine.
  bundle.resources =
      make_vesko_resources(with_grippers, [&](VeskoRuntimeResources& resources, unsigned side) {
        open_arm_channel(resources, side, open_bus);
      });
  VeskoRuntimeResources& resources = *bundle.resources;
  // Needs both controllers, which exist only once both hooks have run.
  MotorTables tables = add_motors(resources);
  resources.group = std::make_unique<damiao::ControllerGroup>(std::vector<damiao::Controller*>{
      resources.controllers[0].get(), resources.controllers[1].get()});
  // The runtime gets a pointer to the resources and both controllers, so the bundle's destructor
  // resets it before the resources.
  bundle.runtime = std::make_unique<SafetyRuntime>(
      kVeskoRuntimeConfig, std::make_shared<VeskoMotorBackend>(), &resources,
      resources.controllers[0].get(), resources.controllers[1].get(), std::move(tables.descriptors),
      with_grippers, 0);
  // The identities vector lives only until this function returns.
  bundle.runtime->configure_motor_identities(tables.identities.data(),
                                             static_cast<std::uint32_t>(tables.identities.size()));
  configure_joints(*bundle.runtime, resources);
  configure_vesko_product_bindings(*bundle.runtime, resources);
  return bundle;
}

}  // namespace tessimor
