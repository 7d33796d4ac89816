/*
 * Binds each active arm side to a robot model and a fixed motor order, then drives gravity
 * compensation through its entering, steady and leaving phases. A start checks the runtime,
 * snapshots every joint position and sets the phase to entering. Each worker cycle reads joint
 * feedback, asks the model for gravity torques, builds one MIT command per joint, limits them and
 * sends them with any gripper commands in a single batch. A stop snapshots positions again and
 * switches to leaving from the blend weight reached so far. The cycle moves entering to steady,
 * and a finished leave hands the arms to a persistent hold mailbox. Mutexes are always taken in
 * hardware, command, state order, and the arm list is only replaced while disconnected, so start
 * and the cycle read it without the state mutex.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "model/robot_model.h"
#include "product/vesko_tables.h"
#include "runtime/gravity_compensation.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

// Gravity compensation's members: binding arms to robot models, start, stop, status and the
// worker's gravity cycle. The blend and the joint command are in gravity_compensation.cpp.

namespace tessimor {

using namespace runtime_detail;

namespace {

// The only product for which the vesko tables give joint directions and torque scales; binding any
// other product id is rejected.
constexpr const char* kGravityProduct = "vesko_v1_0";
// Used when no config is given or its transition_ms is zero.
constexpr std::uint32_t kDefaultTransitionMs = 500;
// Upper bound on a requested transition; for example 60001 is rejected rather than clamped.
constexpr std::uint32_t kMaxTransitionMs = 60000;

// Index 0 ... 6 of a role ending in "joint1" ... "joint7", or -1.
int joint_slot(const std::string& role) {
  const std::size_t at = role.rfind("joint");
  if (at == std::string::npos || role.size() != at + 6) return -1;
  const char digit = role[at + 5];
  return digit >= '1' && digit <= '7' ? digit - '1' : -1;
}

}  // namespace

// DEGRADED is not accepted here, so gravity compensation cannot start from it, although a stop can
// still run in that state.
bool SafetyRuntime::arms_free_to_take_over_locked() const {
  return !hardware_transition_ && !fault_latched_ &&
         (state_ == TESSIMOR_RUNTIME_STATE_ENABLED || state_ == TESSIMOR_RUNTIME_STATE_RUNNING);
}

// Setting the control deadline to now makes the next control cycle due at once instead of after a
// full period.
void SafetyRuntime::arms_taken_over_locked(TimePoint now) {
  command_sent_ = true;
  last_command_time_ = now;
  state_ = TESSIMOR_RUNTIME_STATE_RUNNING;
  next_control_deadline_ = now;
  notify_worker();
}

// True only when the backend read returns 0, the state is valid, status is 1 and the position is
// finite; the velocity must also be finite when with_velocity is set.
bool SafetyRuntime::enabled_motor_state(void* motor, TessimorMotorState& state,
                                        bool with_velocity) const {
  return backend_->get_state(motor, &state) == 0 && state.valid != 0 && state.status == 1 &&
         finite(state.position) && (!with_velocity || finite(state.velocity));
}

void SafetyRuntime::configure_gravity_products(const TessimorGravityProductBinding* bindings,
                                               unsigned count) {
  // Counts how many of sides 0 and 1 have at least one non-gripper motor; with arms on both sides
  // exactly two bindings are required, with one arm exactly one.
  unsigned active_sides = 0;
  for (std::uint8_t side = 0; side < 2; ++side) {
    if (std::any_of(motors_.begin(), motors_.end(), [&](const MotorRecord& r) {
          return r.descriptor.gripper == 0 && r.descriptor.side == side;
        })) {
      ++active_sides;
    }
  }
  if (bindings == nullptr || count != active_sides) {
    throw std::invalid_argument(
        "gravity product bindings must cover every active arm side exactly once");
  }
  std::vector<GravityArm> arms;
  for (unsigned i = 0; i < count; ++i) {
    const TessimorGravityProductBinding& b = bindings[i];
    // The id must be terminated inside its fixed buffer before it is copied into a std::string.
    const bool terminated = std::memchr(b.product_id, '\0', sizeof(b.product_id)) != nullptr;
    // Compared only with arms already accepted, so a second binding for the same runtime side is
    // rejected.
    const bool repeated = std::any_of(arms.begin(), arms.end(), [&](const GravityArm& arm) {
      return arm.side == b.runtime_side;
    });
    if (b.struct_size != sizeof(TessimorGravityProductBinding) || b.runtime_side > 1 ||
        !terminated || b.product_id[0] == '\0' || b.model_side > 1 || repeated) {
      throw std::invalid_argument("invalid gravity product binding");
    }
    std::vector<const MotorRecord*> joints;
    for (const MotorRecord& record : motors_) {
      if (record.descriptor.gripper == 0 && record.descriptor.side == b.runtime_side) {
        joints.push_back(&record);
      }
    }
    // Every bound side must have exactly seven non-gripper motors, one per joint slot.
    if (joints.size() != 7) {
      throw std::invalid_argument(
          "gravity compensation requires exactly seven arm joints per bound side");
    }
    GravityArm arm;
    arm.side = b.runtime_side;
    arm.model_side = b.model_side;
    arm.product_id = b.product_id;
    arm.model = std::make_shared<RobotModel>(arm.product_id, b.model_side, false);
    if (arm.product_id != kGravityProduct) {
      throw std::invalid_argument("gravity compensation has no motor mapping for product " +
                                  arm.product_id);
    }
    for (std::size_t j = 0; j < 7; ++j) {
      // The direction table holds seven entries per model side, so model side 1 reads entries 7 to
      // 13; the torque scales are shared by both sides.
      arm.directions[j] = kVeskoJointDirection[7 * b.model_side + j];
      arm.torque_scales[j] = kVeskoGravityTorqueScales[j];
    }
    for (const MotorRecord* joint : joints) {
      const int slot = joint_slot(joint->descriptor.role);
      // Seven joints filling seven slots with no slot taken twice means every slot ends up holding
      // a motor.
      if (slot < 0 || arm.motors[static_cast<std::size_t>(slot)] != nullptr) {
        throw std::invalid_argument("gravity arm roles must end in unique joint1..joint7 names");
      }
      arm.motors[static_cast<std::size_t>(slot)] = joint->descriptor.handle;
    }
    arms.push_back(std::move(arm));
  }
  // Side 0's seven joints come before side 1's, which is the order the start snapshot and the
  // per-cycle commands are built in and indexed by.
  std::sort(arms.begin(), arms.end(),
            [](const GravityArm& a, const GravityArm& b) { return a.side < b.side; });

  // All validation and model building is done before any lock is taken; if the runtime has
  // connected in the meantime, the built arms are discarded and the old list stays.
  std::lock_guard hardware(hardware_mutex_);
  std::lock_guard command(command_mutex_);
  std::lock_guard lock(state_mutex_);
  if (state_ != TESSIMOR_RUNTIME_STATE_DISCONNECTED || hardware_transition_) {
    throw std::runtime_error("gravity product bindings are fixed after connect");
  }
  gravity_arms_.swap(arms);
}

void SafetyRuntime::start_gravity_compensation(const TessimorGravityCompensationConfig* config) {
  std::uint32_t transition_ms = kDefaultTransitionMs;
  if (config != nullptr) {
    if (config->struct_size != sizeof(TessimorGravityCompensationConfig)) {
      throw std::invalid_argument("gravity compensation config struct_size does not match");
    }
    if (config->transition_ms > kMaxTransitionMs) {
      throw std::invalid_argument("gravity compensation transition_ms exceeds 60000");
    }
    // A transition_ms of 0 means the 500 ms default; for example 2000 is used as given.
    if (config->transition_ms != 0) transition_ms = config->transition_ms;
  }

  std::lock_guard hardware(hardware_mutex_);
  std::lock_guard command(command_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    // These checks run before any backend read, so a rejected start leaves the motors unqueried.
    if (!arms_free_to_take_over_locked()) {
      throw std::runtime_error("gravity compensation requires an enabled Runtime");
    }
    if (control_mode_ != TESSIMOR_CONTROL_MODE_MIT) {
      throw std::runtime_error("gravity compensation requires MIT control mode");
    }
    if (gravity_phase_ != kGravityOff) {
      throw std::runtime_error("gravity compensation is already active");
    }
    if (follow_active_) {
      throw std::runtime_error("gravity compensation cannot replace active bimanual follow");
    }
    if (active_motion_.state == TESSIMOR_MOTION_STATE_RUNNING) {
      throw std::runtime_error("gravity compensation cannot replace an active trajectory");
    }
  }
  // The arms and their models are fixed from connect on, so they are read without the state mutex.
  if (gravity_arms_.empty()) throw std::runtime_error("gravity product models are not configured");
  // One position per joint in arm then joint order, 14 for two arms; each joint also needs a
  // torque-limit config and finite enabled feedback including velocity.
  std::vector<float> snapshot;
  for (const GravityArm& arm : gravity_arms_) {
    for (void* motor : arm.motors) {
      if (!joint_configs_.contains(motor)) {
        throw std::runtime_error("gravity compensation requires joint torque-limit configuration");
      }
      TessimorMotorState state{};
      if (!enabled_motor_state(motor, state, true)) {
        throw std::runtime_error(role_of(motor) +
                                 ": gravity compensation requires finite enabled feedback");
      }
      snapshot.push_back(state.position);
    }
  }

  // The state mutex is taken again only after the backend reads; the hardware and command mutexes
  // stay held, so no other command transaction can slip in between.
  const TimePoint now = Clock::now();
  std::lock_guard lock(state_mutex_);
  // The pending and active arm mailboxes are cleared so no earlier arm command is sent alongside
  // gravity compensation.
  end_completed_motion_locked("completed trajectory replaced by gravity compensation");
  clear_pending_arm_mailbox();
  active_mailbox_ = ArmMailbox{};
  gravity_phase_ = kGravityEntering;
  gravity_phase_start_ = now;
  gravity_transition_ms_ = transition_ms;
  // Entering ramps from a blend weight of 0.
  gravity_start_blend_ = 0.0F;
  gravity_hold_snapshot_ = std::move(snapshot);
  gravity_cycle_counter_ = 0;
  gravity_status_ = TessimorGravityCompensationStatus{};
  gravity_status_.struct_size = sizeof(TessimorGravityCompensationStatus);
  gravity_status_.active = 1;
  gravity_status_.phase = kGravityEntering;
  gravity_status_.arm_count = static_cast<std::uint32_t>(gravity_arms_.size());
  // Bimanual follow state is reset, since gravity compensation has just taken the arms.
  reset_bimanual_follow_locked();
  arms_taken_over_locked(now);
}

void SafetyRuntime::stop_gravity_compensation() {
  std::lock_guard hardware(hardware_mutex_);
  std::lock_guard command(command_mutex_);
  float start_blend = 1.0F;
  {
    std::lock_guard lock(state_mutex_);
    // Stopping while off is a silent no-op, not an error.
    if (gravity_phase_ == kGravityOff) return;
    // Unlike start, DEGRADED is accepted, so a degraded runtime can still leave gravity
    // compensation.
    if (hardware_transition_ || fault_latched_ ||
        (state_ != TESSIMOR_RUNTIME_STATE_ENABLED && state_ != TESSIMOR_RUNTIME_STATE_RUNNING &&
         state_ != TESSIMOR_RUNTIME_STATE_DEGRADED)) {
      throw std::runtime_error("gravity compensation cannot stop in the current Runtime state");
    }
    // The leaving ramp starts from the weight reached, so the torque does not jump.
    const GravityBlend blend =
        gravity_blend(gravity_phase_, gravity_start_blend_, Clock::now() - gravity_phase_start_,
                      gravity_transition_ms_);
    start_blend = gravity_leaving_start(gravity_phase_, blend);
  }
  // Velocity is not required here, only an enabled motor with a finite position to hold.
  std::vector<float> snapshot;
  for (const GravityArm& arm : gravity_arms_) {
    for (void* motor : arm.motors) {
      TessimorMotorState state{};
      if (!enabled_motor_state(motor, state, false)) {
        throw std::runtime_error(role_of(motor) +
                                 ": current position is unavailable while leaving gravity "
                                 "compensation");
      }
      snapshot.push_back(state.position);
    }
  }
  const TimePoint now = Clock::now();
  std::lock_guard lock(state_mutex_);
  gravity_phase_ = kGravityLeaving;
  gravity_phase_start_ = now;
  gravity_hold_snapshot_ = std::move(snapshot);
  gravity_start_blend_ = start_blend;
  // Bringing the deadline forward makes the worker's next cycle begin the leaving ramp at once.
  next_control_deadline_ = now;
  gravity_status_.transition_progress = 0.0F;
  gravity_status_.active = 1;
  gravity_status_.phase = kGravityLeaving;
  notify_worker();
}

TessimorGravityCompensationStatus SafetyRuntime::gravity_compensation_status() const {
  std::lock_guard lock(state_mutex_);
  return gravity_status_;
}

// Returns true at once when the phase is off; on any failure it returns false with error set and
// sends nothing further for the arms.
bool SafetyRuntime::run_gravity_control_cycle(TimePoint now, bool with_grippers,
                                              std::string& error) {
  std::uint32_t phase = kGravityOff;
  bool degraded = false;
  GravityBlend blend;
  std::size_t snapshot_size = 0;
  {
    std::lock_guard lock(state_mutex_);
    phase = gravity_phase_;
    degraded = state_ == TESSIMOR_RUNTIME_STATE_DEGRADED;
    if (phase != kGravityOff) {
      blend = gravity_blend(phase, gravity_start_blend_, now - gravity_phase_start_,
                            gravity_transition_ms_);
    }
    // Copies the hold snapshot into gravity_snapshot_ under the mutex, limited by that buffer's
    // size; joints beyond the copied count use their current position instead.
    snapshot_size = std::min(gravity_hold_snapshot_.size(), gravity_snapshot_.size());
    std::copy_n(gravity_hold_snapshot_.begin(), snapshot_size, gravity_snapshot_.begin());
  }
  if (phase == kGravityOff) return true;

  gravity_commands_.clear();
  std::size_t joint = 0;
  for (GravityArm& arm : gravity_arms_) {
    std::array<float, 7> positions{};
    std::array<double, 7> q{};
    for (std::size_t j = 0; j < 7; ++j) {
      TessimorMotorState state{};
      if (!enabled_motor_state(arm.motors[j], state, true)) {
        error = role_of(arm.motors[j]) + ": gravity compensation requires finite enabled feedback";
        return false;
      }
      positions[j] = state.position;
      // The model works in its own joint convention, which is the motor position times the joint
      // direction.
      q[j] = static_cast<double>(arm.directions[j] * state.position);
    }
    std::array<double, 7> g{};
    arm.model->gravity_realtime(q, g);
    // joint keeps counting across arms, so joint 0 of the second arm reads snapshot index 7.
    for (std::size_t j = 0; j < 7; ++j, ++joint) {
      const JointControlConfig& config = joint_config(arm.motors[j]);
      const float snapshot = joint < snapshot_size ? gravity_snapshot_[joint] : positions[j];
      const TessimorMitCommand command =
          gravity_joint_command(arm.motors[j], positions[j], snapshot, g[j], arm.directions[j],
                                arm.torque_scales[j], config.direct_kp, config.direct_kd, blend);
      // One non-finite torque aborts the whole cycle before anything is sent.
      if (!finite(command.feedforward_torque)) {
        error = role_of(arm.motors[j]) + ": gravity feedforward is not finite";
        return false;
      }
      gravity_commands_.push_back(command);
    }
  }

  TessimorMitTorqueLimitStats stats{};
  // The limit scale passed is 0.25 while degraded and 1.0 otherwise.
  if (!prepare_mit_torque_limited_commands(gravity_commands_, torque_limited_mit_, stats, error,
                                           degraded ? 0.25F : 1.0F, false)) {
    return false;
  }
  gripper_batch_.clear();
  // A gripper preparation failure also aborts the cycle before the arm commands go out.
  if (with_grippers && !prepare_gripper_commands_locked(now, gripper_batch_, error)) return false;
  // Gripper commands go ahead of the arm commands in the same batch.
  mit_batch_.clear();
  mit_batch_.insert(mit_batch_.end(), gripper_batch_.begin(), gripper_batch_.end());
  mit_batch_.insert(mit_batch_.end(), torque_limited_mit_.begin(), torque_limited_mit_.end());
  // An empty batch would be a drain of the controller group, not a command.
  if (!mit_batch_.empty() &&
      backend_->send_mit(group_, mit_batch_.data(),
                         static_cast<std::uint32_t>(mit_batch_.size())) != 0) {
    // Consecutive send failures are counted; the counter is reset to 0 after the next successful
    // send.
    error = motor_error("gravity compensation MIT send failed");
    std::lock_guard lock(state_mutex_);
    ++send_failure_count_;
    return false;
  }

  remember_sent_batch(torque_limited_mit_);
  {
    std::lock_guard lock(state_mutex_);
    send_failure_count_ = 0;
    record_mit_torque_limit_stats_locked(stats);
    gravity_status_.control_cycles = ++gravity_cycle_counter_;
    gravity_status_.transition_progress = blend.progress;
    // The status holds at most 14 torques, seven per arm for two arms.
    const std::size_t shown = std::min<std::size_t>(torque_limited_mit_.size(), 14);
    for (std::size_t k = 0; k < shown; ++k) {
      gravity_status_.feedforward_torque[k] = torque_limited_mit_[k].feedforward_torque;
    }
    // Entering becomes steady on the first cycle whose progress reaches 1.
    if (blend.progress >= 1.0F && phase == kGravityEntering) {
      gravity_phase_ = kGravitySteady;
      gravity_status_.phase = kGravitySteady;
      gravity_status_.transition_progress = 1.0F;
    } else if (blend.progress >= 1.0F && phase == kGravityLeaving) {
      // The arms stay held where the stop found them, stiff and without gravity torque.
      ArmMailbox hold;
      hold.valid = true;
      hold.lifetime = TESSIMOR_COMMAND_LIFETIME_PERSISTENT;
      // The hold uses this cycle's joint commands, built around the stop snapshot.
      hold.mit_commands = gravity_commands_;
      active_mailbox_ = std::move(hold);
      // stop_gravity_locked is called only after the hold mailbox is installed, so the arms stay
      // under a command when the phase ends.
      stop_gravity_locked();
      gravity_status_.transition_progress = 0.0F;
      std::fill(std::begin(gravity_status_.feedforward_torque),
                std::end(gravity_status_.feedforward_torque), 0.0F);
    }
  }
  // Called after the status update and outside the state mutex, since the commit takes that mutex
  // itself.
  commit_gripper_commands_sent(gripper_batch_, now);
  return true;
}

}  // namespace tessimor
