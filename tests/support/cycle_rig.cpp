#include "support/cycle_rig.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace tessimor::test {

CycleRig::CycleRig(std::uint32_t mode, bool raw_set)
    : backend_(std::make_shared<FakeMotorBackend>()) {
  const TessimorRuntimeConfig config{60'000, 60'000, 100, 100, 3, 60'000, 3, 20, 0.2F, 0};
  std::vector<TessimorMotorDescriptor> descriptors;
  std::vector<TessimorJointControlConfig> joints;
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
  runtime_->connect();
  runtime_->enable(mode);
  backend_->set_recording(false);
  // The motors stay where they are, so that every cycle finds the same position errors.
  backend_->set_motion_model(false);
  if (raw_set && mode == TESSIMOR_CONTROL_MODE_PV) {
    std::vector<TessimorPosVelCommand> commands;
    for (std::size_t i = 0; i < motors_.size(); ++i) {
      commands.push_back({&motors_[i], 0.1F * static_cast<float>(i % 7) + 0.05F, 1.0F});
    }
    runtime_->submit_pos_vel_ex(commands.data(), 14, TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
  } else if (raw_set) {
    std::vector<TessimorMitCommand> commands;
    for (std::size_t i = 0; i < motors_.size(); ++i) {
      // Even joints ask for 0.05 rad x 100 = 5 N*m against a 4 N*m limit.
      const float kp = i % 2 == 0 ? 100.0F : 20.0F;
      commands.push_back(
          {&motors_[i], 0.1F * static_cast<float>(i % 7) + 0.05F, 0.0F, kp, 1.0F, 0.0F});
    }
    runtime_->submit_mit_ex(commands.data(), 14, TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
  }
  cycle();
}

CycleRig::~CycleRig() { runtime_.reset(); }

void CycleRig::cycle() {
  if (!runtime_->run_arm_control_cycle(SafetyRuntime::Clock::now(), false, error_)) {
    throw std::runtime_error("arm control cycle failed: " + error_);
  }
}

}  // namespace tessimor::test
