/*
 * Controls bimanual follow: starting it, stopping it and reporting its status.
 * start_bimanual_follow takes the hardware, command and state locks in that order and requires a
 * fully enabled runtime with no gravity compensation, no running trajectory and an ordinary
 * 14-command hold. It records the current position of every arm motor, left arm first, as the
 * leader and follower starting point for the worker. stop_bimanual_follow rewrites the held
 * mailbox entries to the motors' current positions with zero velocity, then resets follow state
 * and wakes the worker.
 */
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "runtime/gravity_compensation.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

// Start, stop and status of bimanual follow. The per-cycle derivation of the follower from the
// leader is part of the ordinary stepping (runtime_joint_position.cpp, bimanual_follow.cpp).

namespace tessimor {

using namespace runtime_detail;

namespace {

// Linear search that returns commands.size() when no entry matches, which callers treat as not
// found.
template <typename Command>
std::size_t index_of_motor(const std::vector<Command>& commands, void* motor) {
  auto found = std::find_if(commands.begin(), commands.end(),
                            [&](const Command& entry) { return entry.motor == motor; });
  return static_cast<std::size_t>(found - commands.begin());
}

}  // namespace

// The 7 * side + j indexing in start_bimanual_follow relies on arm 0 being side 0 and arm 1 being
// side 1.
bool SafetyRuntime::follow_arms_complete() const {
  return gravity_arms_.size() == 2 && gravity_arms_[0].side == 0 && gravity_arms_[1].side == 1;
}

void SafetyRuntime::start_bimanual_follow(unsigned leader_side) {
  // Checked before any lock is taken. The follower side is then derived as 1 - leader_side, so
  // leader 1 gives follower 0.
  if (leader_side > 1) throw std::invalid_argument("bimanual leader side must be left or right");
  std::lock_guard hardware(hardware_mutex_);
  std::lock_guard command(command_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    if (!arms_free_to_take_over_locked()) {
      throw std::runtime_error("bimanual follow requires a fully enabled Runtime");
    }
    if (gravity_phase_ != kGravityOff) {
      throw std::runtime_error("bimanual follow cannot replace active gravity compensation");
    }
    if (active_motion_.state == TESSIMOR_MOTION_STATE_RUNNING) {
      throw std::runtime_error("bimanual follow cannot replace an active trajectory");
    }
    const std::size_t commands = control_mode_ == TESSIMOR_CONTROL_MODE_PV
                                     ? active_mailbox_.pv_commands.size()
                                     : active_mailbox_.mit_commands.size();
    // The hold must be valid, ordinary and exactly 14 commands for the active mode.
    if (!active_mailbox_.valid || !active_mailbox_.ordinary || commands != 14) {
      throw std::runtime_error("bimanual follow requires an ordinary current-position PV/MIT hold");
    }
  }
  if (!follow_arms_complete()) {
    throw std::runtime_error("bimanual follow requires complete left and right product models");
  }
  std::vector<float> start;
  for (const GravityArm& arm : gravity_arms_) {
    for (void* motor : arm.motors) {
      TessimorMotorState state{};
      // A motor with no joint config or no usable feedback aborts the start before any follow
      // state is written.
      if (!joint_configs_.contains(motor) || !usable_feedback(motor, state)) {
        throw std::runtime_error(role_of(motor) +
                                 ": bimanual follow requires fresh enabled feedback");
      }
      start.push_back(state.position);
    }
  }

  const TimePoint now = Clock::now();
  std::lock_guard lock(state_mutex_);
  clear_pending_arm_mailbox();
  // Follower ramp positions start at the follower's raw positions. The status shows both arms
  // multiplied by each joint's direction, so a direction of -1 turns a raw 0.5 into -0.5.
  const std::uint32_t follower = 1 - leader_side;
  follow_active_ = true;
  follow_leader_side_ = leader_side;
  follow_start_positions_ = start;
  follower_ramp_velocities_.fill(0.0F);
  follow_status_ = TessimorBimanualFollowStatus{};
  follow_status_.struct_size = sizeof(TessimorBimanualFollowStatus);
  follow_status_.follow_state = 2;
  follow_status_.active = 1;
  follow_status_.leader_side = leader_side;
  follow_status_.follower_side = follower;
  for (std::size_t j = 0; j < 7; ++j) {
    follower_ramp_positions_[j] = start[7 * follower + j];
    follow_status_.leader_positions[j] =
        start[7 * leader_side + j] * gravity_arms_[leader_side].directions[j];
    follow_status_.follower_targets[j] =
        start[7 * follower + j] * gravity_arms_[follower].directions[j];
  }
  arms_taken_over_locked(now);
}

// Returns quietly when follow is not active. state_mutex_ is released while feedback is read, but
// the hardware and command locks stay held.
void SafetyRuntime::stop_bimanual_follow() {
  std::lock_guard hardware(hardware_mutex_);
  std::lock_guard command(command_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    if (!follow_active_) return;
  }
  // Holds at most 14 motor positions; any motors past that are left out.
  std::array<std::pair<void*, float>, 14> held{};
  std::size_t count = 0;
  for (const GravityArm& arm : gravity_arms_) {
    for (void* motor : arm.motors) {
      TessimorMotorState state{};
      if (!enabled_motor_state(motor, state, false)) {
        throw std::runtime_error(
            role_of(motor) + ": current position is unavailable while stopping bimanual follow");
      }
      if (count < held.size()) held[count++] = {motor, state.position};
    }
  }

  std::lock_guard lock(state_mutex_);
  ArmMailbox& mailbox = active_mailbox_;
  const bool pv = control_mode_ == TESSIMOR_CONTROL_MODE_PV;
  // The whole layout is checked before anything is rewritten.
  for (std::size_t i = 0; i < count; ++i) {
    if (pv) {
      const std::size_t k = index_of_motor(mailbox.pv_commands, held[i].first);
      if (k == mailbox.pv_commands.size() || k >= mailbox.targets.size()) {
        throw std::runtime_error("PV bimanual hold lost the product layout");
      }
      if (mailbox.reference_velocities.size() != mailbox.pv_commands.size()) {
        throw std::runtime_error("PV bimanual reference state lost the product layout");
      }
    } else {
      const std::size_t k = index_of_motor(mailbox.mit_commands, held[i].first);
      if (k == mailbox.mit_commands.size() || k >= mailbox.targets.size()) {
        throw std::runtime_error("MIT bimanual hold lost the product layout");
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto [motor, position] = held[i];
    if (pv) {
      const std::size_t k = index_of_motor(mailbox.pv_commands, motor);
      mailbox.pv_commands[k].position = position;
      mailbox.targets[k] = position;
      // reference_positions is rewritten only when its size matches the PV commands; settle
      // counters and flags only when the index is in range.
      if (mailbox.reference_positions.size() == mailbox.pv_commands.size()) {
        mailbox.reference_positions[k] = position;
      }
      mailbox.reference_velocities[k] = 0.0F;
      if (k < mailbox.settle_counters.size()) mailbox.settle_counters[k] = 0;
      if (k < mailbox.settled.size()) mailbox.settled[k] = 0;
    } else {
      const std::size_t k = index_of_motor(mailbox.mit_commands, motor);
      TessimorMitCommand& entry = mailbox.mit_commands[k];
      entry.position = position;
      entry.velocity = 0.0F;
      entry.feedforward_torque = 0.0F;
      mailbox.targets[k] = position;
    }
  }
  reset_bimanual_follow_locked();
  notify_worker();
}

// Returns a copy taken under state_mutex_.
TessimorBimanualFollowStatus SafetyRuntime::bimanual_follow_status() const {
  std::lock_guard lock(state_mutex_);
  return follow_status_;
}

}  // namespace tessimor
