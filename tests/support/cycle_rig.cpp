/*
 * Builds a two-side SafetyRuntime of 14 motors over a FakeMotorBackend, brings it to an enabled
 * state and then runs single arm control cycles on request. The constructor configures the joints
 * and optional gravity bindings, then connects, enables, turns backend recording and motion off,
 * installs an optional raw command set and runs a first cycle. start_trajectory and cycle reuse
 * the runtime built there. The motors_, sides_ and group_ members are used here only for their
 * addresses, which serve as handles that the runtime and the backend share.
 */
#include "support/cycle_rig.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessimor::test {

CycleRig::CycleRig(std::uint32_t mode, bool raw_set) : CycleRig(mode, raw_set, false) {}

// Uses new directly because the three-argument constructor is private, and make_unique could not
// reach it.
std::unique_ptr<CycleRig> CycleRig::floating() {
  return std::unique_ptr<CycleRig>(new CycleRig(TESSIMOR_CONTROL_MODE_MIT, false, true));
}

CycleRig::CycleRig(std::uint32_t mode, bool raw_set, bool gravity)
    : backend_(std::make_shared<FakeMotorBackend>()), mode_(mode) {
  const TessimorRuntimeConfig config{60'000, 60'000, 100, 100, 3, 60'000, 3, 20, 0.2F, 0};
  std::vector<TessimorMotorDescriptor> descriptors;
  std::vector<TessimorJointControlConfig> joints;
  // Motors 0–6 are side 0 and 7–13 are side 1, and i % 7 + 1 is the joint within its side. Motor
  // 9, for example, becomes "right/r-joint3" with CAN id 3 and starts at 0.1 × 2 = 0.2 rad.
  for (std::size_t i = 0; i < motors_.size(); ++i) {
    const std::uint8_t side = i < 7 ? 0 : 1;
    TessimorMotorDescriptor descriptor{};
    descriptor.handle = &motors_[i];
    descriptor.side = side;
    std::snprintf(descriptor.role, sizeof(descriptor.role), "%s/%s-joint%zu",
                  side == 0 ? "left" : "right", side == 0 ? "l" : "r", i % 7 + 1);
    descriptor.safe_hold_kp = 5.0F;
    descriptor.safe_hold_kd = 1.0F;
    descriptors.push_back(descriptor);
    joints.push_back({&motors_[i], -3.0F, 3.0F, 5.0F, 4.0F, 5.0F, 1.0F, 0.0F, 10.0F, 1.0F, 1.0F});
    backend_->add_motor(&sides_[side], &motors_[i], static_cast<std::uint8_t>(i % 7 + 1),
                        0.1F * static_cast<float>(i % 7));
  }
  runtime_ = std::make_unique<SafetyRuntime>(config, backend_, &group_, &sides_[0], &sides_[1],
                                             descriptors, false, 1);
  runtime_->configure_joints(joints.data(), static_cast<std::uint32_t>(joints.size()));
  if (gravity) {
    std::array<TessimorGravityProductBinding, 2> bindings{};
    for (std::uint32_t side = 0; side < 2; ++side) {
      bindings[side].struct_size = sizeof(TessimorGravityProductBinding);
      bindings[side].runtime_side = side;
      bindings[side].model_side = side;
      std::snprintf(bindings[side].product_id, sizeof(bindings[side].product_id), "vesko_v1_0");
    }
    runtime_->configure_gravity_products(bindings.data(), 2);
  }
  runtime_->connect();
  runtime_->enable(mode);
  if (gravity) {
    const TessimorGravityCompensationConfig blend{sizeof(TessimorGravityCompensationConfig), 1};
    runtime_->start_gravity_compensation(&blend);
  }
  // Switched off once setup is done, so sends made from here on store no batches.
  backend_->set_recording(false);
  // The motors stay where they are, so that every cycle finds the same position errors.
  backend_->set_motion_model(false);
  // Each raw target is the motor's start plus 0.05 rad. Motor 3 starts at 0.3 rad and is asked for
  // 0.35 rad, and with the motion model off that 0.05 rad error stays the same each cycle.
  if (raw_set && mode == TESSIMOR_CONTROL_MODE_PV) {
    std::vector<TessimorPosVelCommand> commands;
    for (std::size_t i = 0; i < motors_.size(); ++i) {
      commands.push_back({&motors_[i], 0.1F * static_cast<float>(i % 7) + 0.05F, 1.0F});
    }
    // 14 matches motors_.size(), the number of commands built just above.
    runtime_->submit_pos_vel_ex(commands.data(), 14, TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
  } else if (raw_set) {
    std::vector<TessimorMitCommand> commands;
    for (std::size_t i = 0; i < motors_.size(); ++i) {
      // Even joints ask for 0.05 rad x 100 = 5 N*m against a 4 N*m limit.
      const float kp = i % 2 == 0 ? 100.0F : 20.0F;
      // Odd joints use kp 20, so they ask for 0.05 × 20 = 1 N*m, which stays inside the limit.
      commands.push_back(
          {&motors_[i], 0.1F * static_cast<float>(i % 7) + 0.05F, 0.0F, kp, 1.0F, 0.0F});
    }
    runtime_->submit_mit_ex(commands.data(), 14, TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
  }
  // The first cycle runs here, so the first cycle a test measures is not the runtime's first.
  cycle();
}

// Members are destroyed in reverse order, which would end motors_, sides_ and group_ before
// runtime_. Resetting runtime_ first retires the runtime while the handles it holds still exist.
CycleRig::~CycleRig() { runtime_.reset(); }

void CycleRig::start_trajectory(std::uint32_t execution_kind, std::uint32_t operation) {
  NativeTrajectoryRequest request;
  request.control_mode = mode_;
  request.operation = operation;
  request.execution_kind = execution_kind;
  request.pv_velocity = 1.0F;
  request.pv_acceleration = 4.0F;
  request.pv_velocity_cap = 1.0F;
  for (std::size_t i = 0; i < motors_.size(); ++i) {
    NativeTrajectoryJoint joint;
    joint.name = std::string(i < 7 ? "l-joint" : "r-joint") + std::to_string(i % 7 + 1);
    joint.motor = &motors_[i];
    joint.lower = -3.0F;
    joint.upper = 3.0F;
    joint.max_velocity = 2.0F;
    joint.max_acceleration = 8.0F;
    joint.max_torque = 4.0F;
    joint.kp = 20.0F;
    joint.kd = 1.0F;
    joint.pv_velocity_limit = 1.5F;
    joint.pv_final_hold_velocity_limit = 0.1F;
    request.joints.push_back(joint);
  }
  for (int k = 0; k < 8; ++k) {
    NativeTrajectoryWaypoint waypoint;
    // Eight waypoints 1000/7 s apart span 0 to 1000 s. Waypoint k sits at start + 0.01·k/7, so
    // waypoint 7 of joint 3 is 0.2 + 0.01 = 0.21 rad.
    waypoint.time_s = 1000.0 / 7.0 * k;
    for (std::size_t i = 0; i < motors_.size(); ++i) {
      waypoint.positions.push_back(0.1F * static_cast<float>(i % 7) + 0.01F * k / 7.0F);
    }
    waypoint.velocities.assign(motors_.size(), 0.0F);
    waypoint.accelerations.assign(motors_.size(), 0.0F);
    request.waypoints.push_back(std::move(waypoint));
  }
  auto transaction = runtime_->begin_command_transaction();
  runtime_->start_trajectory(std::move(request), transaction, false, 0);
  // The transaction is released before cycle() runs, and that cycle samples the motion just
  // started.
  transaction.unlock();
  cycle();
}

void CycleRig::cycle() {
  // On a false return, the text the runtime left in error_ is carried in the exception.
  if (!runtime_->run_arm_control_cycle(SafetyRuntime::Clock::now(), false, error_)) {
    throw std::runtime_error("arm control cycle failed: " + error_);
  }
}

}  // namespace tessimor::test
