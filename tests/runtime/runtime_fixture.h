#pragma once

// Shared fixture of the safety runtime tests: a runtime over the fake motor backend with short,
// configurable timings, and a peer that reaches the runtime's internals where a test must set up a
// state no public operation of this build reaches.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_control_cycle.h"
#include "support/fake_motor_backend.h"
#include "support/thrown_message.h"

namespace tessimor {

/// Reaches private members of a runtime for the tests.
class SafetyRuntimeTestPeer {
 public:
  explicit SafetyRuntimeTestPeer(SafetyRuntime& runtime) : runtime_(runtime) {}

  /// Runs `work` with the command-transaction and state mutexes held.
  void locked(const std::function<void(SafetyRuntime&)>& work) {
    std::lock_guard command(runtime_.command_mutex_);
    std::lock_guard state(runtime_.state_mutex_);
    work(runtime_);
  }
  /// Runs `work` with the state mutex alone held, for a caller that already holds the
  /// command-transaction mutex through a command transaction.
  void state_locked(const std::function<void()>& work) {
    std::lock_guard state(runtime_.state_mutex_);
    work();
  }
  ArmMailbox& active_mailbox() { return runtime_.active_mailbox_; }
  SideFeedbackStatus& side_status(std::uint8_t side) { return runtime_.side_status_[side]; }
  TrajectoryControl& active_motion() { return runtime_.active_motion_; }
  std::deque<TrajectoryControl>& motion_queue() { return runtime_.motion_queue_; }
  std::deque<TessimorMotionStatus>& motion_archive() { return runtime_.motion_archive_; }
  std::vector<MotorRecord>& motors() { return runtime_.motors_; }
  /// The motors every command source leaves alone. Tests reach them through motor power batches;
  /// this is only for a state no host operation holds long enough to look at.
  std::vector<void*>& powered_off() { return runtime_.powered_off_; }
  std::vector<GravityArm>& gravity_arms() { return runtime_.gravity_arms_; }
  std::vector<TessimorPosVelCommand>& pv_hold_targets() { return runtime_.pv_hold_targets_; }
  std::vector<TessimorMitCommand>& mit_hold_targets() { return runtime_.mit_hold_targets_; }
  std::vector<TessimorPosVelCommand>& last_sent_pv() { return runtime_.last_sent_pv_; }
  std::vector<TessimorMitCommand>& last_sent_mit() { return runtime_.last_sent_mit_; }
  /// Records `batch` as just sent, as a successful send of the control cycle does.
  template <typename Command>
  void remember_sent(const std::vector<Command>& batch) {
    std::lock_guard command(runtime_.command_mutex_);
    runtime_.remember_sent_batch(batch);
  }
  /// Forgets every feedback and command of the motor's position estimate, as if it had never been
  /// heard from; the command-transaction mutex must be held.
  void forget_position_estimate(void* motor) {
    const MotorRecord* record = runtime_.find_motor(motor);
    runtime_.position_estimates_[static_cast<std::size_t>(record - runtime_.motors_.data())] = {};
  }
  bool& hardware_transition() { return runtime_.hardware_transition_; }
  bool& grace_expired() { return runtime_.grace_expired_; }
  bool& fault_latched() { return runtime_.fault_latched_; }
  std::uint32_t& state() { return runtime_.state_; }
  std::uint32_t& control_mode() { return runtime_.control_mode_; }
  std::uint32_t& gravity_phase() { return runtime_.gravity_phase_; }
  std::uint64_t active_planning_token() { return runtime_.active_planning_token_; }
  void start_follow(std::uint32_t leader, const std::vector<float>& start) {
    runtime_.follow_active_ = true;
    runtime_.follow_leader_side_ = leader;
    runtime_.follow_start_positions_ = start;
    for (std::size_t j = 0; j < 7; ++j) {
      runtime_.follower_ramp_positions_[j] = start[7 * (1 - leader) + j];
    }
  }
  void stop_follow() {
    std::lock_guard state(runtime_.state_mutex_);
    runtime_.reset_bimanual_follow_locked();
  }
  TessimorBimanualFollowStatus follow_status() { return runtime_.follow_status_; }
  /// Releases an emergency stop after a confirmed disable the way recover does: the emergency-stop
  /// flag and the fault are cleared and the runtime is READY.
  void release_emergency_stop() {
    std::lock_guard state(runtime_.state_mutex_);
    runtime_.estop_ = false;
    runtime_.fault_latched_ = false;
    runtime_.fault_reason_.clear();
    runtime_.faulted_roles_.clear();
    runtime_.state_ = TESSIMOR_RUNTIME_STATE_READY;
  }

  /// Copy of the record of motor `handle`, under the state mutex.
  MotorRecord motor_record(void* handle) {
    std::lock_guard state(runtime_.state_mutex_);
    for (const MotorRecord& record : runtime_.motors_) {
      if (record.descriptor.handle == handle) return record;
    }
    return MotorRecord{};
  }
  std::vector<TessimorMitCommand> gripper_hold() {
    std::lock_guard state(runtime_.state_mutex_);
    return runtime_.gripper_hold_;
  }
  std::uint32_t fault_gripper_hold() { return runtime_.config_.fault_gripper_hold; }
  /// One gripper evaluation at `now` as the worker runs it.
  bool prepare_grippers(SafetyRuntime::TimePoint now, std::vector<TessimorMitCommand>& commands,
                        std::string& error) {
    std::lock_guard command(runtime_.command_mutex_);
    return runtime_.prepare_gripper_commands_locked(now, commands, error);
  }
  /// One protective gripper hold.
  bool send_gripper_hold(std::string& error) { return runtime_.send_gripper_hold_once(error); }
  /// One gravity period at `now` as the arm control cycle runs it.
  bool gravity_cycle(SafetyRuntime::TimePoint now, std::string& error) {
    std::lock_guard command(runtime_.command_mutex_);
    return runtime_.run_gravity_control_cycle(now, false, error);
  }
  /// Stops the worker's periods (a hardware transaction in its eyes) and restarts the running
  /// gravity phase at the returned time, so that a test drives the periods at exact times. Waits
  /// for a period already under way, which would otherwise still send after the freeze.
  SafetyRuntime::TimePoint freeze_gravity() {
    std::lock_guard command(runtime_.command_mutex_);
    std::lock_guard state(runtime_.state_mutex_);
    runtime_.hardware_transition_ = true;
    runtime_.gravity_phase_start_ = SafetyRuntime::Clock::now();
    return runtime_.gravity_phase_start_;
  }
  /// Moves the start of the running gravity phase.
  void set_gravity_phase_start(SafetyRuntime::TimePoint start) {
    std::lock_guard state(runtime_.state_mutex_);
    runtime_.gravity_phase_start_ = start;
  }
  /// Lets the worker run again after `freeze_gravity`.
  void thaw() {
    std::lock_guard state(runtime_.state_mutex_);
    runtime_.hardware_transition_ = false;
  }
  std::uint32_t& send_failures() { return runtime_.send_failure_count_; }

  void step_ordinary_mit(ArmMailbox& mailbox, bool degraded) {
    runtime_.step_ordinary_mit(mailbox, degraded);
  }
  void step_ordinary_pv(ArmMailbox& mailbox, bool degraded) {
    runtime_.step_ordinary_pv(mailbox, degraded);
  }
  /// One follow derivation on `mailbox` in `mode`; `ramp` holds the follower ramp positions before
  /// and after.
  bool derive_follow(ArmMailbox& mailbox, std::uint32_t mode, std::uint32_t leader,
                     const std::array<float, 14>& start, std::array<float, 7>& ramp,
                     std::string& error) {
    SafetyRuntime::CycleSnapshot snapshot;
    snapshot.mode = mode;
    snapshot.state = TESSIMOR_RUNTIME_STATE_RUNNING;
    snapshot.follow_active = true;
    snapshot.leader_side = leader;
    snapshot.follow_start_complete = true;
    snapshot.follow_start = start;
    snapshot.ramp_positions = ramp;
    const bool ok = runtime_.derive_follow(mailbox, snapshot, error);
    ramp = snapshot.ramp_positions;
    return ok;
  }
  /// One period of the active motion as the control cycle runs it, without the send: the command
  /// set, then the arrival detection when the plan's end was reached. False with `error` when the
  /// period failed.
  bool trajectory_period(SafetyRuntime::TimePoint now, bool& at_end, std::string& error) {
    std::lock_guard command(runtime_.command_mutex_);
    error.clear();
    const bool commands = runtime_.prepare_trajectory_cycle(now, at_end, error);
    if (!error.empty()) return false;
    if (at_end) runtime_.update_trajectory_completion(now);
    return commands || at_end;
  }
  /// Records one control-trace sample of an empty batch sent at `now`, as the control cycle does.
  void record_control_trace(SafetyRuntime::TimePoint now) {
    std::lock_guard command(runtime_.command_mutex_);
    runtime_.record_control_trace(now, TESSIMOR_CONTROL_MODE_PV, nullptr, 0, nullptr, 0, true);
  }
  SafetyRuntime::TimePoint next_control_deadline() {
    std::lock_guard lock(runtime_.state_mutex_);
    return runtime_.next_control_deadline_;
  }
  bool measure_tracking_error(const std::vector<TessimorPosVelCommand>& sent,
                              const std::vector<std::uint32_t>& joints, std::uint32_t mask,
                              float& worst, void*& motor) {
    return runtime_.measure_tracking_error(sent, joints, mask, worst, motor);
  }

 private:
  SafetyRuntime& runtime_;
};

namespace test {

/// Waits until `predicate` holds; false after `timeout`.
inline bool wait_until(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// Descriptor of an arm motor with the product's safe-hold gains.
inline TessimorMotorDescriptor arm_descriptor(void* handle, std::uint8_t side,
                                              const std::string& role) {
  TessimorMotorDescriptor descriptor{};
  descriptor.handle = handle;
  descriptor.side = side;
  std::strncpy(descriptor.role, role.c_str(), sizeof(descriptor.role) - 1);
  descriptor.safe_hold_kp = 5.0F;
  descriptor.safe_hold_kd = 1.0F;
  return descriptor;
}

/// A runtime over the fake backend: arms on the selected sides and short timings that tests adjust
/// before `create()`.
class RuntimeHarness {
 public:
  static constexpr std::size_t kMaxMotors = 32;

  RuntimeHarness() {
    config.command_timeout_ms = 5000;
    config.enable_grace_ms = 5000;
    config.safe_hold_rate_hz = 100;
    config.feedback_rate_hz = 100;
    config.failure_threshold = 3;
    config.max_feedback_age_ms = 100;
    config.safe_hold_failure_limit = 3;
    config.feedback_timeout_ms = 20;
    config.hold_velocity = 0.2F;
    config.fault_gripper_hold = 0;
  }

  virtual ~RuntimeHarness() { runtime.reset(); }

  void* motor(std::size_t index) { return &motor_tokens_[index]; }
  void* side_context(std::uint8_t side) { return &side_tokens_[side]; }
  void* group() { return &group_token_; }

  /// Adds an arm of `joints` motors ("left/l-joint1" ...), CAN IDs 1 ..., at position 0.1 * j.
  void add_arm(std::uint8_t side, std::size_t joints = 7) {
    for (std::size_t j = 0; j < joints; ++j) {
      void* handle = motor(descriptors.size());
      const std::string role =
          std::string(side == 0 ? "left/l-joint" : "right/r-joint") + std::to_string(j + 1);
      descriptors.push_back(arm_descriptor(handle, side, role));
      backend->add_motor(side_context(side), handle, static_cast<std::uint8_t>(j + 1),
                         0.1F * static_cast<float>(j));
    }
  }

  /// Adds a gripper motor described by its own descriptor (no product binding) whose opening runs
  /// from 0 rad (closed) to 1 rad (open).
  void add_described_gripper(std::uint8_t side, const std::string& role, std::uint8_t can_id) {
    void* handle = motor(descriptors.size());
    TessimorMotorDescriptor descriptor = arm_descriptor(handle, side, role);
    descriptor.gripper = 1;
    descriptor.gripper_open_position = 1.0F;
    descriptor.gripper_moving_kp = 2.0F;
    descriptor.gripper_moving_kd = 0.1F;
    descriptor.gripper_max_speed = 1.0F;
    descriptor.gripper_max_position = 1.0F;
    descriptors.push_back(descriptor);
    backend->add_motor(side_context(side), handle, can_id);
  }

  /// Powers the motors named by stable role on or off through a motor power batch; true when the
  /// batch succeeded.
  bool power(const std::vector<std::string>& roles, bool enable) {
    return runtime->set_motor_power_batch(roles, enable).succeeded != 0;
  }

  /// Adds the gripper of `side` ("left/l-gripper" or "right/r-gripper"), CAN ID 8, at `position`,
  /// whose values come from its product binding (see `product_grippers`).
  void* add_gripper(std::uint8_t side, float position = 2.0F) {
    void* handle = motor(descriptors.size());
    TessimorMotorDescriptor descriptor =
        arm_descriptor(handle, side, side == 0 ? "left/l-gripper" : "right/r-gripper");
    descriptor.gripper = 1;
    descriptors.push_back(descriptor);
    backend->add_motor(side_context(side), handle, 8, position);
    product_grippers = true;
    return handle;
  }

  /// Binds every gripper to the built-in "vesko_gripper_v1" profile.
  void bind_grippers() {
    std::vector<TessimorGripperProductBinding> bindings;
    for (const TessimorMotorDescriptor& descriptor : descriptors) {
      if (descriptor.gripper == 0) continue;
      TessimorGripperProductBinding binding{};
      binding.struct_size = sizeof(binding);
      binding.motor = descriptor.handle;
      std::strncpy(binding.profile_id, "vesko_gripper_v1", sizeof(binding.profile_id) - 1);
      bindings.push_back(binding);
    }
    runtime->configure_gripper_products(bindings.data(),
                                        static_cast<std::uint32_t>(bindings.size()));
  }

  /// Binds every arm side of seven joints to the product's robot model of that side.
  void bind_gravity() {
    std::vector<TessimorGravityProductBinding> bindings;
    for (std::uint32_t side = 0; side < 2; ++side) {
      const bool present =
          std::any_of(descriptors.begin(), descriptors.end(), [&](const auto& descriptor) {
            return descriptor.gripper == 0 && descriptor.side == side;
          });
      if (!present) continue;
      TessimorGravityProductBinding binding{};
      binding.struct_size = sizeof(binding);
      binding.runtime_side = side;
      binding.model_side = side;
      std::strncpy(binding.product_id, "vesko_v1_0", sizeof(binding.product_id) - 1);
      bindings.push_back(binding);
    }
    runtime->configure_gravity_products(bindings.data(),
                                        static_cast<std::uint32_t>(bindings.size()));
  }

  /// Drops the runtime, its motors and the backend, so that a test can build another runtime.
  void start_over() {
    runtime.reset();
    descriptors.clear();
    product_grippers = false;
    backend = std::make_shared<FakeMotorBackend>();
  }

  /// Builds the runtime from the descriptors (one arm on the left side when none was added).
  void create(unsigned control_rate = 500) {
    if (descriptors.empty()) add_arm(0);
    runtime =
        std::make_unique<SafetyRuntime>(config, backend, group(), side_context(0), side_context(1),
                                        descriptors, product_grippers, control_rate);
    if (product_grippers) bind_grippers();
  }

  /// A joint configuration for every arm motor: limits [-3, 3] rad, 5 rad/s, 20 N*m.
  std::vector<TessimorJointControlConfig> joint_configs() const {
    std::vector<TessimorJointControlConfig> configs;
    for (const TessimorMotorDescriptor& descriptor : descriptors) {
      if (descriptor.gripper != 0) continue;
      configs.push_back(TessimorJointControlConfig{descriptor.handle, -3.0F, 3.0F, 5.0F, 20.0F,
                                                   5.0F, 1.0F, 0.0F, 10.0F, 1.0F, 1.0F});
    }
    return configs;
  }

  void configure_joints() {
    const auto configs = joint_configs();
    runtime->configure_joints(configs.data(), static_cast<std::uint32_t>(configs.size()));
  }

  /// Creates, configures the joints, connects and enables in `mode`.
  void create_enabled(std::uint32_t mode, unsigned control_rate = 500) {
    create(control_rate);
    configure_joints();
    runtime->connect();
    runtime->enable(mode);
  }

  bool wait_for_state(std::uint32_t state,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_until([&] { return runtime->state() == state; }, timeout);
  }

  /// PV set of every arm motor at its current position.
  std::vector<TessimorPosVelCommand> pv_hold(float velocity = 1.0F) {
    std::vector<TessimorPosVelCommand> commands;
    for (const TessimorMotorDescriptor& descriptor : descriptors) {
      if (descriptor.gripper != 0) continue;
      commands.push_back({descriptor.handle, backend->position(descriptor.handle), velocity});
    }
    return commands;
  }

  /// MIT set of every arm motor at its current position.
  std::vector<TessimorMitCommand> mit_hold(float kp = 5.0F, float kd = 1.0F) {
    std::vector<TessimorMitCommand> commands;
    for (const TessimorMotorDescriptor& descriptor : descriptors) {
      if (descriptor.gripper != 0) continue;
      commands.push_back(
          {descriptor.handle, backend->position(descriptor.handle), 0.0F, kp, kd, 0.0F});
    }
    return commands;
  }

  /// Submits a persistent raw set at the current positions and waits for RUNNING.
  void run(std::uint32_t mode) {
    if (mode == TESSIMOR_CONTROL_MODE_PV) {
      const auto commands = pv_hold();
      runtime->submit_pos_vel_ex(commands.data(), static_cast<std::uint32_t>(commands.size()),
                                 TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
    } else {
      const auto commands = mit_hold();
      runtime->submit_mit_ex(commands.data(), static_cast<std::uint32_t>(commands.size()),
                             TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
    }
    ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_RUNNING));
  }

  std::shared_ptr<FakeMotorBackend> backend = std::make_shared<FakeMotorBackend>();
  TessimorRuntimeConfig config{};
  std::vector<TessimorMotorDescriptor> descriptors;
  /// Grippers take their values from a product binding, which `create` applies.
  bool product_grippers = false;
  std::unique_ptr<SafetyRuntime> runtime;

 private:
  std::array<char, kMaxMotors + 1> motor_tokens_{};
  std::array<char, 2> side_tokens_{};
  char group_token_ = 0;
};

/// GoogleTest fixture over one harness.
class RuntimeFixture : public ::testing::Test, public RuntimeHarness {};

}  // namespace test
}  // namespace tessimor
