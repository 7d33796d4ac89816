/*
 * Switches the power of a chosen set of motors, named by side-independent stable roles, as one
 * transaction and reports the outcome per motor. set_motor_power_batch resolves the roles, checks
 * the runtime state, cancels any trajectory and claims hardware_transition_ under the locks. It
 * then runs run_enable_batch or run_disable_batch under the command mutex, turning any exception
 * into report text and rolling back a failed enable that touched motors. PowerBatch carries what
 * each step did on to finish_power_report and set_power_end_state_locked, which set the runtime
 * state and powered_off_. set_motor_power and motor_power_state are single-role entry points over
 * the same locks and flag.
 */
#include "runtime/runtime_motor_power.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

// These pin the layout sizes of the report structs, so changing their fields fails the build.
static_assert(sizeof(TessimorMotorPowerEntry) == 329);
static_assert(sizeof(TessimorMotorPowerReport) == 11080);

namespace {

// Also bounds the number of entries written into report.motors.
constexpr std::size_t kMaxBatchRoles = 32;

bool contains(const std::vector<void*>& list, void* handle) {
  return std::find(list.begin(), list.end(), handle) != list.end();
}

// changed_count in the report is the size of changed, so repeated disables of one handle must not
// add it twice.
void add_once(std::vector<void*>& list, void* handle) {
  if (!contains(list, handle)) list.push_back(handle);
}

}  // namespace

// Strips the side folder and ensures a side prefix: with side 0, "left/elbow" and "left/l-elbow"
// both become "l-elbow". A role outside that side's folder, such as "right/elbow" with side 0,
// comes back unchanged.
std::string derive_stable_role(const std::string& role, std::uint8_t side) {
  const std::string side_folder = side == 0 ? "left/" : "right/";
  if (role.rfind(side_folder, 0) != 0) return role;
  std::string stable = role.substr(side_folder.size());
  const std::string prefix = side == 0 ? "l-" : "r-";
  if (stable.rfind(prefix, 0) != 0) stable.insert(0, prefix);
  return stable;
}

// Power codes: 3 for mixed, 2 for all on, 1 for all off, and 0 when nothing was counted.
unsigned power_state_of(bool any_on, bool any_off) {
  if (any_on && any_off) return 3;
  if (any_on) return 2;
  if (any_off) return 1;
  return 0;
}

/// One motor power batch while it runs: its motors in role order and what happened to them.
struct SafetyRuntime::PowerBatch {
  bool enable = false;
  std::vector<const MotorRecord*> motors;
  std::vector<std::string> roles;  ///< stable roles, in the order of `motors`
  // Runtime state when the batch was accepted; it decides how a disable ends.
  std::uint32_t start_state = 0;
  /// Enable batch: each motor's state before it was commanded (status 0 with `kept_valid` false
  /// when it could not be read).
  std::vector<TessimorMotorState> kept;
  std::vector<bool> kept_valid;
  // Handles sent an enable command, recorded before the command so that a rejected enable is still
  // rolled back.
  std::vector<void*> attempted;
  // Handles whose enable or disable command was accepted; their count becomes changed_count.
  std::vector<void*> changed;
  // Handles that accepted the rollback disable.
  std::vector<void*> rolled_back;
  bool succeeded = false;
  bool rollback_attempted = false;
  bool rollback_confirmed = false;
  // Accumulated failure text, copied into the report and into each unconfirmed entry.
  std::string text;
  TessimorMotorPowerReport report{};
};

std::string SafetyRuntime::stable_motor_role(const MotorRecord& record) const {
  return derive_stable_role(record.descriptor.role, record.descriptor.side);
}

// An empty role resolves to nullptr, which cached_motor_power_state treats as every motor; an
// unknown role throws. The first record whose derived role matches is returned.
const MotorRecord* SafetyRuntime::resolve_motor_role(const std::string& role) const {
  if (role.empty()) return nullptr;
  for (const MotorRecord& record : motors_) {
    if (stable_motor_role(record) == role) return &record;
  }
  throw std::invalid_argument("unknown motor role: " + role);
}

// Reads cached states without refreshing them. It returns 0 as soon as any considered motor is
// unreadable, invalid or above status 1; otherwise status 1 counts as on and 0 as off. Example:
// two motors reading 1 and 0 give 3.
unsigned SafetyRuntime::cached_motor_power_state(const MotorRecord* record) const {
  bool any_on = false;
  bool any_off = false;
  for (const MotorRecord& candidate : motors_) {
    if (record != nullptr && &candidate != record) continue;
    TessimorMotorState motor_state{};
    if (backend_->get_state(candidate.descriptor.handle, &motor_state) != 0 ||
        motor_state.valid == 0 || motor_state.status > 1) {
      return 0;
    }
    (motor_state.status == 1 ? any_on : any_off) = true;
  }
  return power_state_of(any_on, any_off);
}

std::vector<const MotorRecord*> SafetyRuntime::resolve_batch_roles(
    const std::vector<std::string>& roles) const {
  // Every argument check throws before any lock is taken or state is changed. Empty roles are
  // rejected here, so resolve_motor_role never returns nullptr on this path.
  if (roles.empty()) throw std::invalid_argument("motor power batch requires at least one role");
  if (roles.size() > kMaxBatchRoles) {
    throw std::invalid_argument("motor power batch exceeds 32 roles");
  }
  std::vector<const MotorRecord*> motors;
  for (const std::string& role : roles) {
    if (role.empty()) throw std::invalid_argument("motor role is empty");
    const MotorRecord* record = resolve_motor_role(role);
    // Naming the same role twice resolves to the same record and is refused.
    if (std::find(motors.begin(), motors.end(), record) != motors.end()) {
      throw std::invalid_argument("duplicate motor role: " + role);
    }
    motors.push_back(record);
  }
  return motors;
}

// Must be called with state_mutex_ held. Disable is allowed in any connected state, FAULT and
// SAFE_HOLD included; enable additionally needs READY or PARTIALLY_ENABLED, no latched fault and
// an enable callback.
void SafetyRuntime::check_power_batch_locked(bool enable) const {
  if (state_ == TESSIMOR_RUNTIME_STATE_DISCONNECTED || stop_) {
    throw std::runtime_error("motor power batch requires a connected Runtime");
  }
  if (enable) {
    if ((state_ != TESSIMOR_RUNTIME_STATE_READY &&
         state_ != TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED) ||
        fault_latched_) {
      throw std::runtime_error("motor enable batch requires READY or PARTIALLY_ENABLED");
    }
    if (!backend_->can_enable_motor()) {
      throw std::runtime_error("motor enable batch is unavailable");
    }
  }
  if (hardware_transition_) {
    throw std::runtime_error("another Runtime hardware transaction is active");
  }
}

TessimorMotorPowerReport SafetyRuntime::set_motor_power_batch(const std::vector<std::string>& roles,
                                                              bool enable) {
  std::lock_guard hardware(hardware_mutex_);
  PowerBatch batch;
  batch.enable = enable;
  batch.motors = resolve_batch_roles(roles);
  for (const MotorRecord* record : batch.motors) batch.roles.push_back(stable_motor_role(*record));

  {
    // The command-transaction mutex too: ending the motion rewrites the active mailbox.
    std::lock_guard command(command_mutex_);
    std::lock_guard lock(state_mutex_);
    check_power_batch_locked(enable);
    // Kept so that the end state can depend on where the batch began.
    batch.start_state = state_;
    // Any running trajectory is cancelled for both enable and disable, before the flag is set.
    terminate_trajectory_locked(
        TESSIMOR_MOTION_STATE_CANCELLED,
        enable ? "trajectory cancelled by motor enable" : "trajectory cancelled by motor disable");
    // Exceptions from the snapshot and batch steps are caught below, so the flag is cleared at the
    // end.
    hardware_transition_ = true;
    if (!enable) {
      // Left alone by every command source before the first motor is touched.
      for (const MotorRecord* record : batch.motors)
        add_once(powered_off_, record->descriptor.handle);
      stop_gravity_locked();
      reset_bimanual_follow_locked();
    }
  }
  // The locks are dropped before the motors are commanded; meanwhile the flag makes other batches,
  // maintenance and power queries refuse.
  notify_worker();

  {
    std::lock_guard command(command_mutex_);
    try {
      std::vector<MissingMotor> missing;
      std::string feedback_text;
      // A stale snapshot stops the batch before any motor is read or commanded.
      if (!request_fresh_snapshot(missing, feedback_text)) {
        throw std::runtime_error(feedback_text.empty() ? "motor power preflight feedback failed"
                                                       : feedback_text);
      }
      if (enable) {
        run_enable_batch(batch);
      } else {
        run_disable_batch(batch);
      }
    } catch (const std::exception& failure) {
      batch.text = failure.what();
      batch.succeeded = false;
      // Only an enable that issued at least one command is rolled back; a disable is never undone.
      if (enable && !batch.attempted.empty()) roll_back_enable_batch(batch);
    }
  }

  finish_power_report(batch);
  // Computed from cached feedback over all motors after the batch.
  const unsigned all_power = cached_motor_power_state(nullptr);
  {
    std::lock_guard lock(state_mutex_);
    set_power_end_state_locked(batch, all_power);
    hardware_transition_ = false;
    const TimePoint now = Clock::now();
    // All three deadlines move to now, which makes them due immediately.
    next_control_deadline_ = now;
    next_health_deadline_ = now;
    next_poll_deadline_ = now;
  }
  notify_worker();
  return batch.report;
}

// Reads every motor before commanding any, enables those not already on, and sends one hold at
// each motor's recorded position. It then requires fresh feedback showing status 1 on all of them.
// On any throw, attempted holds exactly what was commanded so far, for the rollback.
void SafetyRuntime::run_enable_batch(PowerBatch& batch) {
  batch.kept.assign(batch.motors.size(), TessimorMotorState{});
  batch.kept_valid.assign(batch.motors.size(), false);
  for (std::size_t i = 0; i < batch.motors.size(); ++i) {
    TessimorMotorState& motor_state = batch.kept[i];
    if (backend_->get_state(batch.motors[i]->descriptor.handle, &motor_state) != 0 ||
        motor_state.valid == 0 || !finite(motor_state.position)) {
      throw std::runtime_error(batch.roles[i] + ": finite motor feedback is unavailable");
    }
    // Marked valid before the fault check; motors after the first failing one keep kept_valid
    // false.
    batch.kept_valid[i] = true;
    if (motor_state.status > 1) {
      throw std::runtime_error(batch.roles[i] + ": motor reports fault status " +
                               std::to_string(motor_state.status));
    }
  }

  std::uint32_t mode = 0;
  {
    std::lock_guard lock(state_mutex_);
    // The mode is copied under the lock, so all hold commands below use one mode.
    mode = control_mode_;
    if (batch.start_state == TESSIMOR_RUNTIME_STATE_READY) {
      // The motors that stay off keep being left alone in PARTIALLY_ENABLED.
      for (const MotorRecord& record : motors_) {
        TessimorMotorState motor_state{};
        if (backend_->get_state(record.descriptor.handle, &motor_state) == 0 &&
            motor_state.valid != 0 && motor_state.status == 0) {
          // This includes batch motors that are off; a successful batch removes them again.
          add_once(powered_off_, record.descriptor.handle);
        }
      }
    }
  }

  for (std::size_t i = 0; i < batch.motors.size(); ++i) {
    // Example: in a batch of three where one motor already reads status 1, only two enable
    // commands go out, but all three get the hold below.
    if (batch.kept[i].status == 1) continue;
    void* handle = batch.motors[i]->descriptor.handle;
    batch.attempted.push_back(handle);
    if (backend_->enable_motor(handle) != 0) {
      throw std::runtime_error(batch.roles[i] + ": " + motor_error("motor enable failed"));
    }
    batch.changed.push_back(handle);
  }

  std::vector<TessimorPosVelCommand> pv;
  std::vector<TessimorMitCommand> mit;
  for (std::size_t i = 0; i < batch.motors.size(); ++i) {
    const TessimorMotorDescriptor& descriptor = batch.motors[i]->descriptor;
    const float position = batch.kept[i].position;
    // Grippers always get an MIT hold with their moving gains. MIT arm motors use their configured
    // direct gains or the descriptor's safe-hold gains, and PV arm motors hold at
    // config_.hold_velocity.
    if (descriptor.gripper != 0) {
      mit.push_back({descriptor.handle, position, 0.0F, descriptor.gripper_moving_kp,
                     descriptor.gripper_moving_kd, 0.0F});
    } else if (mode == TESSIMOR_CONTROL_MODE_MIT) {
      auto joint = joint_configs_.find(descriptor.handle);
      const bool configured = joint != joint_configs_.end();
      mit.push_back({descriptor.handle, position, 0.0F,
                     configured ? joint->second.direct_kp : descriptor.safe_hold_kp,
                     configured ? joint->second.direct_kd : descriptor.safe_hold_kd, 0.0F});
    } else {
      pv.push_back({descriptor.handle, position, config_.hold_velocity});
    }
  }
  // PV is sent first; if it fails, the MIT hold is not sent.
  const bool held =
      (pv.empty() ||
       backend_->send_pos_vel(group_, pv.data(), static_cast<std::uint32_t>(pv.size())) == 0) &&
      (mit.empty() ||
       backend_->send_mit(group_, mit.data(), static_cast<std::uint32_t>(mit.size())) == 0);
  if (!held) throw std::runtime_error(motor_error("motor enable current-position hold failed"));

  std::string feedback_text;
  // Confirmation covers every batch motor, including those that were already on.
  if (!confirm_power_status(batch.motors, 1, feedback_text)) {
    throw std::runtime_error(feedback_text.empty() ? "motor enable feedback confirmation failed"
                                                   : feedback_text);
  }
  batch.succeeded = true;
}

// Only the feedback check can throw; once commanding starts, every motor is commanded, and each
// failure is added to batch.text and marks the batch as failed.
void SafetyRuntime::run_disable_batch(PowerBatch& batch) {
  for (std::size_t i = 0; i < batch.motors.size(); ++i) {
    TessimorMotorState motor_state{};
    if (backend_->get_state(batch.motors[i]->descriptor.handle, &motor_state) != 0 ||
        motor_state.valid == 0 || !finite(motor_state.position)) {
      throw std::runtime_error(batch.roles[i] + ": finite motor feedback is unavailable");
    }
  }
  // Failures from here on are collected; every motor still gets its disable command.
  bool batch_ok = true;
  std::string barrier_text;
  // The barrier is set up before any disable command is sent.
  if (!establish_disable_barrier(barrier_text)) {
    batch.text = "motor disable queue barrier failed: " + barrier_text;
    batch_ok = false;
  }
  for (std::size_t i = 0; i < batch.motors.size(); ++i) {
    void* handle = batch.motors[i]->descriptor.handle;
    if (backend_->disable_motor(handle) == 0) {
      add_once(batch.changed, handle);
    } else {
      append_part(batch.text, batch.roles[i] + ": " + motor_error("motor disable failed"));
      batch_ok = false;
    }
  }
  std::string feedback_text;
  // Confirmed status 0 alone is not success; batch_ok still carries barrier or command failures.
  if (confirm_power_status(batch.motors, 0, feedback_text)) {
    batch.succeeded = batch_ok;
    return;
  }
  // One retry: motors whose cached state does not read off get a second disable, and confirmation
  // is tried once more.
  for (const MotorRecord* record : batch.motors) {
    TessimorMotorState motor_state{};
    const bool off = backend_->get_state(record->descriptor.handle, &motor_state) == 0 &&
                     motor_state.valid != 0 && motor_state.status == 0;
    if (!off && backend_->disable_motor(record->descriptor.handle) == 0) {
      add_once(batch.changed, record->descriptor.handle);
    }
  }
  feedback_text.clear();
  if (confirm_power_status(batch.motors, 0, feedback_text)) {
    batch.succeeded = batch_ok;
    return;
  }
  append_part(batch.text,
              feedback_text.empty() ? "motor disable feedback confirmation failed" : feedback_text);
  batch.succeeded = false;
}

// Disables every attempted handle, whether or not its enable was accepted, and confirms all of
// them off. An unconfirmed rollback is what latches FAULT in set_power_end_state_locked.
void SafetyRuntime::roll_back_enable_batch(PowerBatch& batch) {
  batch.rollback_attempted = true;
  std::vector<const MotorRecord*> attempted;
  for (void* handle : batch.attempted) {
    if (backend_->disable_motor(handle) == 0) batch.rolled_back.push_back(handle);
    attempted.push_back(find_motor(handle));
  }
  std::string feedback_text;
  batch.rollback_confirmed = confirm_power_status(attempted, 0, feedback_text);
  if (!batch.rollback_confirmed) {
    batch.text += "; enable rollback was not confirmed";
    if (!feedback_text.empty()) batch.text += ": " + feedback_text;
  }
}

// Requires a fresh snapshot first; then every motor in set must have fresh feedback with the given
// status. An empty set passes once the snapshot succeeds.
bool SafetyRuntime::confirm_power_status(const std::vector<const MotorRecord*>& set,
                                         std::uint8_t status, std::string& feedback_text) {
  std::vector<MissingMotor> missing;
  if (!request_fresh_snapshot(missing, feedback_text)) return false;
  return std::all_of(set.begin(), set.end(), [&](const MotorRecord* record) {
    const FeedbackReading reading = read_feedback(record->descriptor.handle);
    return reading.fresh && reading.has_state && reading.state.status == status;
  });
}

// Builds one entry per requested motor in batch order. An entry is confirmed only when the whole
// batch succeeded and its fresh feedback shows the requested status, so after any batch failure
// every entry counts as failed and carries batch.text. Example: a three-motor enable with one
// rejected command reports confirmed_count 0 and failed_count 3.
void SafetyRuntime::finish_power_report(PowerBatch& batch) {
  TessimorMotorPowerReport& report = batch.report;
  report.struct_size = sizeof(TessimorMotorPowerReport);
  report.succeeded = batch.succeeded ? 1 : 0;
  report.enable = batch.enable ? 1 : 0;
  report.rollback_attempted = batch.rollback_attempted ? 1 : 0;
  // rollback_confirmed is set only when a rollback was attempted.
  report.rollback_confirmed = batch.rollback_attempted && batch.rollback_confirmed ? 1 : 0;
  report.requested_count = static_cast<std::uint32_t>(batch.motors.size());
  report.entry_count = report.requested_count;
  report.changed_count = static_cast<std::uint32_t>(batch.changed.size());
  const std::uint8_t requested_status = batch.enable ? 1 : 0;
  for (std::size_t i = 0; i < batch.motors.size(); ++i) {
    const MotorRecord& record = *batch.motors[i];
    void* handle = record.descriptor.handle;
    TessimorMotorPowerEntry& entry = report.motors[i];
    entry.side = record.descriptor.side;
    // Motors without a known identity report can_id 0.
    entry.can_id = static_cast<std::uint8_t>(record.has_identity ? record.channel_id : 0);
    entry.enable = requested_status;
    entry.changed = contains(batch.changed, handle) ? 1 : 0;
    entry.rolled_back = contains(batch.rolled_back, handle) ? 1 : 0;
    copy_text(entry.role, sizeof(entry.role), batch.roles[i]);
    fill_report_feedback(read_feedback(handle), entry);
    entry.confirmed =
        batch.succeeded && entry.feedback_fresh != 0 && entry.status == requested_status ? 1 : 0;
    if (entry.confirmed != 0) {
      ++report.confirmed_count;
    } else {
      ++report.failed_count;
      copy_text(entry.message, sizeof(entry.message),
                batch.text.empty() ? "motor state was not confirmed" : batch.text);
    }
  }
  copy_text(report.message, sizeof(report.message), batch.text);
}

// Called with state_mutex_ held after the batch; all_power is the power code over all motors.
void SafetyRuntime::set_power_end_state_locked(const PowerBatch& batch, unsigned all_power) {
  // Both all_power 0 (some motor unreadable) and 3 (mixed) count as not all off.
  const bool all_off = all_power == 1;
  if (batch.enable) {
    for (std::size_t i = 0; i < batch.motors.size(); ++i) {
      void* handle = batch.motors[i]->descriptor.handle;
      if (batch.succeeded) {
        std::erase(powered_off_, handle);
      } else if (i < batch.kept_valid.size() && batch.kept_valid[i] && batch.kept[i].status == 0) {
        add_once(powered_off_, handle);
      }
    }
    // A rollback that was not confirmed off latches FAULT and skips the general state update.
    if (batch.rollback_attempted && !batch.rollback_confirmed) {
      fault_latched_ = true;
      state_ = TESSIMOR_RUNTIME_STATE_FAULT;
      disable_confirmed_ = false;
      fault_reason_ = batch.text;
      return;
    }
  } else {
    const std::uint32_t start = batch.start_state;
    // A disable that started in one of these states never changes state_; it only records whether
    // all motors are off and, if so, marks every motor as powered off.
    if (start == TESSIMOR_RUNTIME_STATE_SAFE_HOLD || start == TESSIMOR_RUNTIME_STATE_FAULT ||
        start == TESSIMOR_RUNTIME_STATE_DEGRADED || start == TESSIMOR_RUNTIME_STATE_SAFE_STOP) {
      disable_confirmed_ = all_off;
      if (all_off) {
        for (const MotorRecord& record : motors_) add_once(powered_off_, record.descriptor.handle);
      }
      return;
    }
  }
  // Example: a disable in PARTIALLY_ENABLED that turns off the last powered motor gives all_power
  // 1, clears powered_off_ and returns to READY; a mixed result stays PARTIALLY_ENABLED.
  disable_confirmed_ = all_off;
  if (!fault_latched_) {
    if (all_off) powered_off_.clear();
    state_ = all_off ? TESSIMOR_RUNTIME_STATE_READY : TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED;
  }
  // An enable batch never leads to ENABLED: the host commands the powered motors from
  // PARTIALLY_ENABLED.
  if (batch.enable && batch.succeeded && !fault_latched_) {
    state_ = TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED;
    disable_confirmed_ = false;
  }
}

// Single-role wrapper: a failure throws with the report message, and success returns the matching
// power code, 2 for on and 1 for off.
unsigned SafetyRuntime::set_motor_power(const std::string& role, bool enable) {
  const TessimorMotorPowerReport report = set_motor_power_batch({role}, enable);
  if (report.succeeded == 0) {
    const std::string message(report.message);
    throw std::runtime_error(message.empty() ? "motor power transaction failed" : message);
  }
  return enable ? 2 : 1;
}

// In READY or PARTIALLY_ENABLED this claims the transaction flag, refreshes feedback and then
// resyncs state_ and disable_confirmed_ from the all-motor code. In other connected states it
// answers from cached feedback without changing state. An empty role queries all motors.
unsigned SafetyRuntime::motor_power_state(const std::string& role) {
  std::lock_guard hardware(hardware_mutex_);
  const MotorRecord* record = resolve_motor_role(role);
  bool transaction = false;
  {
    std::lock_guard lock(state_mutex_);
    if (state_ == TESSIMOR_RUNTIME_STATE_DISCONNECTED) {
      throw std::runtime_error("cannot query motor power while disconnected");
    }
    if (hardware_transition_) {
      throw std::runtime_error("another Runtime hardware transaction is active");
    }
    transaction = state_ == TESSIMOR_RUNTIME_STATE_READY ||
                  state_ == TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED;
    if (transaction) hardware_transition_ = true;
  }
  if (transaction) {
    notify_worker();
    std::vector<MissingMotor> missing;
    std::string text;
    bool fresh = false;
    {
      std::lock_guard command(command_mutex_);
      fresh = request_fresh_snapshot(missing, text);
    }
    // The flag is released before throwing, so a failed query leaves no transaction claimed.
    if (!fresh) {
      {
        std::lock_guard lock(state_mutex_);
        hardware_transition_ = false;
      }
      notify_worker();
      throw std::runtime_error(text.empty() ? "motor power feedback verification failed" : text);
    }
  }
  // 0 here means the motor's feedback was unreadable or reported a status above 1.
  const unsigned result = cached_motor_power_state(record);
  if (transaction) {
    {
      std::lock_guard lock(state_mutex_);
      const bool all_off = cached_motor_power_state(nullptr) == 1;
      disable_confirmed_ = all_off;
      // Follows the batch rule: all off means READY, and anything else, unreadable included, means
      // PARTIALLY_ENABLED.
      state_ = all_off ? TESSIMOR_RUNTIME_STATE_READY : TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED;
      hardware_transition_ = false;
    }
    notify_worker();
  }
  return result;
}

}  // namespace tessimor
